// bench_command: keeps N REST clients busy posting one command each, one after the other, for a
// number of seconds, and prints the commands answered per second, the errors and the latency
// percentiles. Each client has its own keep-alive connection.
//
//   bench_command URL TOKEN BODY [clients, default 512] [seconds, default 10]
//
// URL is the command route (http://127.0.0.1:8080/driver/driver/command), BODY the command JSON.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// libcurl may deliver one answer in several pieces, so each is appended. Returning any other count
// than the bytes received would make the transfer fail.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Shared by main, which moves phase forward, and the clients, which poll it. ok and failed count
// only answers that end in phase 1; mu guards latencies_ms and first_error while clients run.
struct Tally {
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  std::atomic<long> ok{0}, failed{0};
  std::atomic<long> all_ok{0};  // answered 200 at any time, warm-up included
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::string first_error;
};

// Reuses one curl handle for the whole loop, which is what keeps the connection open between
// requests. Latencies gather in a local vector and are merged under the lock once at the end, so
// clients don't contend for it while measuring.
void Client(const std::string& url, const std::string& token, const std::string& body,
            Tally& tally) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the text, so body must outlive the loop; main holds
  // it until the join.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
  // Keeps libcurl from using signals for timeouts, which is needed with many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  std::vector<double> mine;
  while (tally.phase.load() < 2) {
    answer.clear();
    auto start = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    bool good = rc == CURLE_OK && status == 200;
    if (good) tally.all_ok.fetch_add(1);
    // The phase is read after the answer, so a request begun in warm-up but answered while
    // measuring counts with its full latency, and one answered after the stop is left out.
    if (tally.phase.load() != 1) continue;
    (good ? tally.ok : tally.failed).fetch_add(1);
    if (good) {
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      std::lock_guard lock(tally.mu);
      if (tally.first_error.empty()) {
        tally.first_error = rc != CURLE_OK ? curl_easy_strerror(rc)
                                           : std::to_string(status) + " " + answer;
      }
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::lock_guard lock(tally.mu);
  tally.latencies_ms.insert(tally.latencies_ms.end(), mine.begin(), mine.end());
}

// Sorts v in place and picks by rank: with 200 values, p 0.5 gives index 100, and p 1.0 gives 200,
// which is clamped to 199, the maximum.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_command URL TOKEN BODY [clients] [seconds]\n");
    return 2;
  }
  std::string url = argv[1], token = argv[2], body = argv[3];
  int clients = argc > 4 ? std::atoi(argv[4]) : 512;
  double seconds = argc > 5 ? std::atof(argv[5]) : 10.0;
  // Must run before the clients start, because global setup is not thread-safe in every libcurl
  // build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Tally tally;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(Client, std::cref(url), std::cref(token), std::cref(body),
                         std::ref(tally));
  }
  // Warm-up: every client has sent at least once and the first answers came back.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  tally.phase = 1;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Counters are read before the phase changes, so answers that arrive while the clients wind down
  // don't inflate the rate over secs.
  long ok = tally.ok.load(), failed = tally.failed.load();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  tally.phase = 2;
  // After the joins every client has merged its latencies, so the vector and first_error can be
  // read without the lock. A client may first have to finish its request, up to the 120 s timeout.
  for (auto& t : threads) t.join();
  std::printf("clients %d, %.1f s: %ld commands answered 200 (%.1f/s), %ld errors\n", clients,
              secs, ok, ok / secs, failed);
  std::printf("all runs: %ld commands answered 200\n", tally.all_ok.load());
  if (!tally.first_error.empty()) std::printf("first error: %s\n", tally.first_error.c_str());
  std::printf("latency ms: p50 %.1f, p90 %.1f, p99 %.1f, max %.1f\n",
              Percentile(tally.latencies_ms, 0.5), Percentile(tally.latencies_ms, 0.9),
              Percentile(tally.latencies_ms, 0.99), Percentile(tally.latencies_ms, 1.0));
  curl_global_cleanup();
  return 0;
}
