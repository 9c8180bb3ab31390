#include "body.hpp"

#include <algorithm>

namespace http {

bool BodyPrefix::take(std::string_view piece) {
  piece = piece.substr(0, std::min(piece.size(), length_ - bytes_.size()));
  const std::size_t need = bytes_.size() + piece.size();
  if (need > bytes_.capacity()) {
    // Grows through the bound halved again and again (..., 4, 8, 16 MiB).
    // While it grows, the old room and the new are held at once: at most one
    // and a half times the bound.
    std::size_t room = length_;
    while (room / 2 >= need && room > 4096) room /= 2;
    std::string grown;
    grown.reserve(room);
    grown += bytes_;
    bytes_.swap(grown);
  }
  bytes_ += piece;
  return true;
}

bool BodyIntake::declaredOverCap(std::int64_t length, bool packed) const {
  return !packed && length >= 0 && static_cast<std::uint64_t>(length) > cap_;
}

BodyIntake::Flow BodyIntake::take(std::string_view piece) {
  if (state_ != Flow::More) return state_;
  if (piece.size() > cap_ - received_) {
    piece = piece.substr(0, cap_ - received_);
    state_ = Flow::OverCap;
  }
  received_ += piece.size();
  if (!piece.empty() && !sink_.take(piece) && state_ == Flow::More) state_ = Flow::Enough;
  return state_;
}

BodyIntake::Ending BodyIntake::ending(bool transferDone) const {
  switch (state_) {
    case Flow::Enough: return Ending::Enough;
    case Flow::OverCap: return Ending::OverCap;
    case Flow::More: break;
  }
  return transferDone ? Ending::Whole : Ending::Broken;
}

}  // namespace http
