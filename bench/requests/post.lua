-- wrk script of request_bench: POSTs the JSON body in the file named by BODY_FILE, and prints the
-- first answer that is not 200 (its status and body) on standard error, for the bench to report.
local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
wrk.headers["Content-Type"] = "application/json"
file:close()

local reported = false
function response(status, headers, body)
  if status ~= 200 and not reported then
    reported = true
    io.stderr:write(string.format("answer %d: %s\n", status, body))
  end
end
