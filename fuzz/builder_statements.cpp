// Writes the YQL statements that the query builder renders for pseudo-random rule groups, as a
// JSON array of strings on standard output, so that another parser of YQL can check them:
//   builder_statements [count, default 100000] [seed] > statements.json
// Only cases the connector can send are written: the "ydb" dialect, without a date-parsing option,
// and rendered (not refused as an input fault).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fuzz/builder_harness.h"
#include "zeduve/tools/types/json.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20261216;
  fuzz::RegisterFuzzDialects();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 600);
  std::fputs("[", stdout);
  for (long written = 0; written < count;) {
    std::vector<uint8_t> data(length(random));
    for (auto& b : data) b = static_cast<uint8_t>(byte(random));
    fuzz::FuzzCase fuzz_case = fuzz::DecodeCase(data);
    if (fuzz_case.dialect != "ydb" || fuzz_case.parse_date_expr) continue;
    fuzz::Outcome outcome;
    std::string sql;
    if (const std::string problem = fuzz::CheckCase(fuzz_case, &outcome, &sql); !problem.empty()) {
      std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
      return 1;
    }
    if (outcome != fuzz::Outcome::kRendered) continue;
    zeduve::tools::types::json::Writer w;
    w.String(sql);
    std::fputs(written++ == 0 ? "\n" : ",\n", stdout);
    std::fputs(w.str().c_str(), stdout);
  }
  std::fputs("\n]\n", stdout);
  return 0;
}
