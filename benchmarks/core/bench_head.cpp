// The HTTP/1 request-head parse on the core alone (no interpreter), next to
// the tokenizer it is built on, for heads of 1, 10 and 40 fields. The
// tokenizer column is the floor: the start line and every field sliced out
// of the bytes, nothing stored. The full parse is what the codec does per
// request: append the bytes to the read buffer, tokenize, interpret the
// framing fields, fill the header map and drop the head from the buffer,
// then release the parsed head. Target: full parse within 2x of the
// tokenizer.
//
// Build with -DQUILLON_CORE_BENCH=ON; run build/<dir>/quillon_core_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h1/parse.hpp"

using namespace quillon::h1;

namespace {

// The same heads as benchmarks/bench_h1.py.
const std::string kOneHeader = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";

const std::string kBrowser =
    "GET /wiki/Hypertext_Transfer_Protocol?action=view&section=3 HTTP/1.1\r\n"
    "Host: en.wikipedia.org\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://en.wikipedia.org/wiki/Main_Page\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: WMF-Last-Access=05-Dec-2023; GeoIP=NL:NH:Amsterdam:52.37:4.89:v4; "
    "enwikiwmE-sessionTickLastTickTime=1701790000\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "\r\n";

std::string big_request() {
  std::string s = "POST /api/v2/orders/12345/items?expand=true&limit=50 HTTP/1.1\r\nHost: api.example.com\r\n";
  char line[96];
  for (int i = 0; i < 34; ++i) {
    std::snprintf(line, sizeof line, "X-Custom-Header-%02d: value-%02d-abcdefghijklmnopqrstuvwxyz\r\n", i, i);
    s += line;
  }
  s += "Content-Type: application/json\r\n"
       "Content-Length: 0\r\n"
       "Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig\r\n"
       "Accept: application/json\r\n"
       "User-Agent: python-requests/2.31.0\r\n"
       "\r\n";
  return s;
}

// Keeps a result alive so the compiler cannot drop the work behind it.
template <class T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// Nanoseconds per call of one run of `iters` calls.
template <class F>
double run_ns(F&& f, int iters) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}

struct Timing {
  double tokenize;
  double parse;
};

// The best of `rounds` runs of each side, the two sides' runs interleaved
// so that both see the same machine (other work on it comes and goes).
Timing measure(const std::string& head, int iters, int rounds) {
  HeaderSlots slots(kInlineHeaderSlots);
  auto tokenize = [&] {
    RequestLine rl;
    TokResult r = tokenize_request_line(head, rl);
    size_t count = 0;
    TokResult h =
        tokenize_header_block(std::string_view(head).substr(r.consumed), slots.data(), slots.capacity(), count);
    if (h.status != TokStatus::Done) std::abort();
    keep(count);
    keep(rl);
  };
  CodecState st;
  const CodecConfig cfg;
  auto parse = [&] {
    st.read.append(head);
    RequestHead out;
    if (parse_request_head(st, cfg, out).status != HeadStatus::Done) std::abort();
    keep(out);
  };
  // Warm up both paths (caches, the index key) before timing either.
  run_ns(tokenize, iters / 10 + 1);
  run_ns(parse, iters / 10 + 1);
  Timing best{1e300, 1e300};
  for (int r = 0; r < rounds; ++r) {
    best.tokenize = std::min(best.tokenize, run_ns(tokenize, iters));
    best.parse = std::min(best.parse, run_ns(parse, iters));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // An optional scale for the iteration counts (e.g. 0.1 for a quick look).
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  struct Case {
    const char* name;
    std::string head;
    int iters;
  };
  const std::vector<Case> cases = {
      {"1 header", kOneHeader, 1000000},
      {"10 headers", kBrowser, 200000},
      {"40 headers", big_request(), 50000},
  };
  constexpr int kRounds = 15;
  std::printf("request head parse, core only (best of %d interleaved runs)\n", kRounds);
  std::printf("  %-12s %14s %14s %10s\n", "head", "tokenize ns", "full parse ns", "ratio");
  for (const Case& c : cases) {
    const Timing t = measure(c.head, std::max(1, static_cast<int>(c.iters * scale)), kRounds);
    std::printf("  %-12s %14.1f %14.1f %9.2fx\n", c.name, t.tokenize, t.parse, t.parse / t.tokenize);
  }
  return 0;
}
