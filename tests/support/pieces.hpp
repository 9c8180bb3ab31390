// Text fed to a decoder in pieces, cut in every way that matters: a decoder
// that takes its text as it arrives must make the same of it wherever the
// cuts fall.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Feeds `text` to a fresh decoder from `make()` for each way of cutting it:
// whole; in two pieces, cut at every byte; and in pieces of every size from
// one byte up. A decoder is fed as a body's intake feeds its sink: piece
// by piece, never an empty one, until its take(piece) returns false.
// `outcome(decoder)` is what the decoder made of the text, as text (say,
// its records or its error). Every way must give the outcome of the whole
// text; the test fails where one does not, naming the text and the cuts.
// Returns the outcome of the whole text.
template <class Make, class Outcome>
std::string outcomeHoweverCut(std::string_view text, const Make& make, const Outcome& outcome) {
  // Feeds the text cut at `cuts` (ascending, within the text).
  const auto feed = [&](const std::vector<std::size_t>& cuts) -> std::string {
    auto decoder = make();
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
      const std::string_view piece = text.substr(from, to - from);
      from = to;
      if (!piece.empty() && !decoder.take(piece)) break;
    }
    return outcome(decoder);
  };
  const std::string whole = feed({});

  // Two pieces come first, so that a failure names the simplest cut. Pieces
  // of a size past half the text are two pieces too.
  std::vector<std::vector<std::size_t>> ways;
  for (std::size_t at = 1; at < text.size(); ++at) ways.push_back({at});
  for (std::size_t size = 1; 2 * size < text.size(); ++size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < text.size(); at += size) cuts.push_back(at);
    ways.push_back(std::move(cuts));
  }

  // Only the first way that differs is shown, with the count of all.
  std::size_t differ = 0;
  for (const std::vector<std::size_t>& cuts : ways) {
    const std::string got = feed(cuts);
    if (got == whole) continue;
    if (differ++ > 0) continue;
    std::string where;
    for (const std::size_t at : cuts) where += (where.empty() ? "" : ",") + std::to_string(at);
    ADD_FAILURE() << "text " << testing::PrintToString(std::string(text.substr(0, 300)))
                  << (text.size() > 300 ? "..." : "") << "\ncut at " << where.substr(0, 300)
                  << "\n  gives: " << got << "\n  whole: " << whole;
  }
  if (differ > 1) ADD_FAILURE() << (differ - 1) << " more ways of cutting that text differ";
  return whole;
}

}  // namespace testing_support
