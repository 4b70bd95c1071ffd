// The parts of a multi-part upload: the plan's check, and at most five PUT requests in flight.
#include "cloud/upload.h"
#include "cloud/log.h"

#include "core/error.h"
#include "core/log.h"
#include "auth/graphql/client.h"
#include "net/http.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace cloud {

namespace {

// Tab passes as well as 0x20 to 0x7e, and so does an empty value.
bool visible_ascii(const std::string& v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string send_part(std::size_t number, const std::string& url, std::string bytes,
                      const std::function<void(std::uint64_t sent)>& on_sent, std::chrono::seconds stall_limit) {
  const std::string k = std::to_string(number);
  log()->info("[Upload] Uploading chunk {} ({} bytes)", number, bytes.size());
  net::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", "audio/mp4"}};
  req.body = std::move(bytes);
  req.timeout = std::chrono::milliseconds(0);
  req.stall_after = stall_limit;
  net::Sink sink;
  if (on_sent) sink.on_sent = [&on_sent](std::uint64_t sent, std::uint64_t) { on_sent(sent); };
  net::Response res;
  try {
    res = net::perform(req, sink);
  } catch (const net::Error& e) {
    // The address is presigned: the text names only the failure.
    throw core::Error("Chunk " + k + " upload failed: " + net::failure_reason(e));
  }
  if (res.status < 200 || res.status > 299)
    throw core::Error("Chunk " + k + " upload failed with status: " + auth::graphql::status_line(res.status));
  auto etag = res.header("etag");
  if (!etag) throw core::Error("Chunk " + k + " missing ETag");
  if (!visible_ascii(*etag)) throw core::Error("Invalid ETag: the header holds bytes other than visible ASCII");
  return *etag;
}

}  // namespace

// Has to pass before send_parts runs, which divides by the chunk size and sends no more parts than
// there are addresses. Surplus addresses are accepted.
void check_plan(const UploadPlan& plan, std::uint64_t size) {
  if (plan.chunk_size <= 0) throw core::Error("Invalid upload plan: the chunk size must be above 0");
  const std::uint64_t n = plan.part_urls.size();
  const std::uint64_t chunk = std::uint64_t(plan.chunk_size);
  // Rounds up without the overflow that adding chunk - 1 first could cause: 10 bytes in chunks of
  // 4 give 9 / 4 + 1 = 3, and 8 bytes give 7 / 4 + 1 = 2. An empty file still needs one part.
  const std::uint64_t needed = size == 0 ? 1 : (size - 1) / chunk + 1;
  if (n < needed)
    throw core::Error("Invalid upload plan: " + std::to_string(n) + " parts of " + std::to_string(chunk) +
                      " bytes do not cover the file's " + std::to_string(size) + " bytes");
}

// Blocks until every part has been tried: a failed part does not stop the others, and the first
// failure recorded is thrown at the end. Both callbacks run on worker threads but under one mutex,
// so their calls never overlap and they can keep plain counters.
std::vector<PartResult> send_parts(const std::string& data, const UploadPlan& plan,
                                   const std::function<void(std::size_t, const std::string&)>& stored,
                                   const std::function<void(std::uint64_t sent)>& sent,
                                   std::chrono::seconds stall_limit) {
  const std::size_t n = plan.part_urls.size();
  const std::uint64_t chunk = std::uint64_t(plan.chunk_size);
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::vector<PartResult> results;
  std::optional<std::string> first_failure;
  // Bytes of each part that storage has acknowledged so far; their sum is what the file has sent.
  std::vector<std::uint64_t> on_wire(n, 0);
  std::uint64_t sent_total = 0;
  auto part_sent = [&](std::size_t i, std::uint64_t now) {
    std::lock_guard l(m);
    // A repeated or lower count is dropped: the unsigned subtraction below would wrap, and the
    // reported total must not go down.
    if (now <= on_wire[i]) return;
    sent_total += now - on_wire[i];
    on_wire[i] = now;
    sent(sent_total);
  };
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      // Parts past the end of the file (more addresses than it needs) are sent empty.
      const std::uint64_t size = data.size();
      // Comparing with size / chunk first keeps i * chunk from overflowing. With 10 bytes in
      // chunks of 4, index 2 begins at 8 and takes 2 bytes, while index 3 begins at 10 and takes
      // none.
      const std::uint64_t begin = i > size / chunk ? size : i * chunk;
      const std::uint64_t length = std::min(chunk, size - begin);
      // Caught inside the loop, since an exception that escapes a thread ends the process; the
      // worker then goes on to the next part.
      try {
        std::function<void(std::uint64_t)> progress;
        if (sent) progress = [&part_sent, i](std::uint64_t now) { part_sent(i, now); };
        auto etag = send_part(i + 1, plan.part_urls[i], data.substr(begin, length), progress, stall_limit);
        if (sent && length > 0) part_sent(i, length);  // stored: all of it is held
        // Taken only after part_sent, which locks the same non-recursive mutex itself.
        std::lock_guard l(m);
        results.push_back({i, etag});
        if (stored) stored(i + 1, etag);
      } catch (const std::exception& e) {
        std::lock_guard l(m);
        if (!first_failure) first_failure = core::error_text(e);
      }
    }
  };
  {
    // The threads join when the pool leaves this scope, so the code after it reads the results
    // without the lock.
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < std::min(n, kPartsInFlight); ++w) pool.emplace_back(worker);
  }
  if (first_failure) throw core::Error(*first_failure);
  // Parts finish in any order, but the ETags are passed on by position.
  std::sort(results.begin(), results.end(), [](const PartResult& a, const PartResult& b) { return a.index < b.index; });
  return results;
}

}  // namespace cloud
