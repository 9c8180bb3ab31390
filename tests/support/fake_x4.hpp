// The X4's File Transfer server, faked on 127.0.0.1: it serves files from
// memory by their full paths ("/.crosspoint/epub_x/reading_stats.bin"),
// lists the folders they make, and answers the status check.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace testing_support {

class FakeX4 {
 public:
  // Every answer comes `delay` late; the listing answers `listStatus` (with a
  // text body when that is not 200).
  explicit FakeX4(std::map<std::string, std::string> files, int listStatus = 200,
                  std::chrono::milliseconds delay = {});
  ~FakeX4();
  FakeX4(const FakeX4&) = delete;
  FakeX4& operator=(const FakeX4&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::map<std::string, std::string> files_;
  int listStatus_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A device with one book that has stats and a position.
std::map<std::string, std::string> oneBook();

// The listing of folder `dir` that a device holding `files` (by their full
// paths) gives: each entry once, in name order, folders with size 0.
nlohmann::json listingOf(const std::map<std::string, std::string>& files, const std::string& dir);

}  // namespace testing_support
