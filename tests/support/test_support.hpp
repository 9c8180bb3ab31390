// What several test files need: a made-up environment, gzip packing, the
// X4's per-book files, a service that gives one answer, waiting for a child
// to end, and a run of the program whose output goes to a file.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "body.hpp"
#include "child.hpp"
#include "platform.hpp"
#include "raw_server.hpp"

namespace testing_support {

// The program's surroundings, made up: variables, the executable's path, the
// working directory and the files that can be read. Remembers which files
// were read, in order.
class FakeEnv final : public platform::Env {
 public:
  FakeEnv() = default;
  explicit FakeEnv(std::map<std::string, std::string> variables) : vars(std::move(variables)) {}

  std::map<std::string, std::string> vars;
  std::optional<std::string> exe = "/opt/vxs/varnel-xteink-sync";
  std::optional<std::string> cwd = "/home/reader";
  std::map<std::string, std::string> files;
  mutable std::vector<std::string> reads;

  std::string get(std::string_view name) const override;
  Result<std::string> executablePath() const override;
  Result<std::string> workingDirectory() const override;
  Result<std::string> readFile(const std::string& path) const override;
};

// Packs text into one gzip member as it is given.
class GzipWriter {
 public:
  explicit GzipWriter(int level = Z_BEST_SPEED);  // Z_NO_COMPRESSION stores the text
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  // Packs `plain` and returns what that gives, with `flush` after it;
  // Z_FINISH ends the member.
  std::string add(std::string_view plain, int flush = Z_NO_FLUSH);

 private:
  z_stream zs_{};
};

// `plain` as one gzip member, packed at `level`.
std::string gzip(std::string_view plain, int level = Z_BEST_SPEED);

// gzip of `prefix` followed by `unit` repeated to at least `size` bytes,
// packed as it is made, so that the plain text is never held whole.
std::string gzipOf(std::string_view prefix, std::string_view unit, std::size_t size);

// `v` as `bytes` little-endian bytes.
std::string littleEndian(std::uint32_t v, int bytes);

// reading_stats.bin as the X4 writes it: "TIME", version 1, three spare
// bytes, seconds, sessions.
std::string statsFile(std::uint32_t seconds, std::uint32_t sessions);

// progress.bin as the X4 writes it: spine index and page number.
std::string progressFile(std::uint16_t spine, std::uint16_t page);

// A body sink that takes pieces until it holds `want` bytes, then wants no
// more of the body.
class TakeUpTo final : public http::BodySink {
 public:
  explicit TakeUpTo(std::size_t want) : want_(want) {}
  bool take(std::string_view piece) override {
    got += piece;
    return got.size() < want_;
  }
  std::string got;

 private:
  std::size_t want_;
};

// A raw server's script that reads each request and sends `response` (a
// whole HTTP answer).
RawServer::Script respondWith(std::string response);

// Waits up to `limit` for `child` to end on its own, standard input left
// open; true when it ended.
bool exitsWithin(Child& child, Millis limit);

// Whether this process's network has no interface but loopback, as inside
// the namespace that make test runs the suite in: there the program's search
// for the X4 (broadcasts, which a device URL without an answer starts)
// cannot leave this machine.
bool onlyLoopback();

// Runs the program under test with `args`, its standard output going to a
// file and standard input `input` (then closed); returns what the file holds.
std::string outputInAFile(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace testing_support
