#include "test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace testing_support {

std::string FakeEnv::get(std::string_view name) const {
  const auto it = vars.find(std::string(name));
  return it == vars.end() ? "" : it->second;
}

Result<std::string> FakeEnv::executablePath() const {
  if (!exe) return fail("no executable path");
  return *exe;
}

Result<std::string> FakeEnv::workingDirectory() const {
  if (!cwd) return fail("no working directory");
  return *cwd;
}

Result<std::string> FakeEnv::readFile(const std::string& path) const {
  reads.push_back(path);
  const auto it = files.find(path);
  if (it == files.end()) return fail("open " + path + ": No such file or directory");
  return it->second;
}

bool onlyLoopback() {
  // One line per interface of this process's namespace, after two of headings.
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  int lines = 0;
  bool others = false;
  while (std::getline(in, line)) {
    if (++lines <= 2) continue;
    const std::size_t start = line.find_first_not_of(' ');
    const std::size_t colon = line.find(':');
    if (start == std::string::npos || colon == std::string::npos) return false;
    if (line.substr(start, colon - start) != "lo") others = true;
  }
  return lines > 2 && !others;
}

GzipWriter::GzipWriter(int level) {
  deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
}

GzipWriter::~GzipWriter() { deflateEnd(&zs_); }

std::string GzipWriter::add(std::string_view plain, int flush) {
  std::string out;
  char buf[65536];
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs_.avail_in = static_cast<uInt>(plain.size());
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof buf;
    deflate(&zs_, flush);
    out.append(buf, sizeof buf - zs_.avail_out);
  } while (zs_.avail_out == 0);
  return out;
}

std::string gzip(std::string_view plain, int level) { return GzipWriter(level).add(plain, Z_FINISH); }

std::string gzipOf(std::string_view prefix, std::string_view unit, std::size_t size) {
  std::string fill;
  while (fill.size() + unit.size() <= 64 * 1024) fill += unit;
  GzipWriter packer(Z_BEST_COMPRESSION);
  std::string out = packer.add(prefix);
  for (std::size_t done = 0; done < size; done += fill.size()) out += packer.add(fill);
  return out + packer.add("", Z_FINISH);
}

std::string littleEndian(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string statsFile(std::uint32_t seconds, std::uint32_t sessions) {
  return std::string("TIME\x01\0\0\0", 8) + littleEndian(seconds, 4) + littleEndian(sessions, 4);
}

std::string progressFile(std::uint16_t spine, std::uint16_t page) {
  return littleEndian(spine, 2) + littleEndian(page, 2);
}

RawServer::Script respondWith(std::string response) {
  return [response = std::move(response)](Connection& c) {
    if (!c.readRequest().empty()) c.send(response);
  };
}

bool exitsWithin(Child& child, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (child.running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis{5});
  }
  return true;
}

std::string outputInAFile(const std::vector<std::string>& args, const std::string& input) {
  const std::string dir = makeTempDir();
  const std::string file = dir + "/out.txt";
  std::string command = "exec";
  if (const char* w = std::getenv("VXS_TEST_WRAPPER"); w && *w) command += std::string(" ") + w;
  command += " \"$0\" \"$@\" > \"" + file + "\"";
  std::vector<std::string> shArgs{"-c", command, programPath()};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  runProgram({.args = shArgs, .program = "/bin/sh"}, input, Millis{20000});
  std::ifstream in(file, std::ios::binary);
  std::string contents(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove_all(dir);
  return contents;
}

}  // namespace testing_support
