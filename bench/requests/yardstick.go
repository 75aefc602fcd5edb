// The small-request yardstick: a plain Go net/http server that answers each path of a table with
// fixed bytes, those the service answered the same path with. request_bench sets the service's
// requests per second against it; it is never part of the service.
//
// Usage: yardstick <routes.json>, the file a list of {"path", "content_type", "body"}. Prints
// "listening on 127.0.0.1:<port>" once it serves.
package main

import (
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
)

type route struct {
	Path        string `json:"path"`
	ContentType string `json:"content_type"`
	Body        string `json:"body"`
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: yardstick <routes.json>")
		os.Exit(2)
	}
	text, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var routes []route
	if err := json.Unmarshal(text, &routes); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	for _, r := range routes {
		body, contentType := []byte(r.Body), r.ContentType
		mux.HandleFunc(r.Path, func(w http.ResponseWriter, _ *http.Request) {
			w.Header().Set("Content-Type", contentType)
			w.Write(body)
		})
	}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("listening on %s\n", listener.Addr())
	os.Stdout.Sync()
	fmt.Fprintln(os.Stderr, http.Serve(listener, mux))
	os.Exit(1)
}
