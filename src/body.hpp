// What the program does with a response body as it arrives, apart from the
// transfer that brings it: every byte counts against a cap, the pieces go to
// a sink while it wants them, and the body's ending says whether it arrived
// as it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Bodies larger than this, counted after unpacking, fail to read: a broken or
// hostile peer cannot make the program hold more.
inline constexpr std::size_t kMaxBody = std::size_t{16} << 20;

// Receives a response body piece by piece, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece. Returns false once it wants no more of the body:
  // reading then stops, and what is left of the body is not read.
  virtual bool take(std::string_view piece) = 0;
};

// Holds the first `length` bytes of a body. It takes the rest too, without
// holding it, so the body is still read to its end.
class BodyPrefix final : public BodySink {
 public:
  explicit BodyPrefix(std::size_t length = kMaxBody) : length_(length) {}
  bool take(std::string_view piece) override;
  std::string& bytes() { return bytes_; }

 private:
  std::size_t length_;
  std::string bytes_;
};

// One body's way in: counts its bytes against the cap and hands them to the
// sink until the sink has enough.
class BodyIntake {
 public:
  explicit BodyIntake(BodySink& sink, std::size_t cap = kMaxBody) : sink_(sink), cap_(cap) {}

  // True when a body that declares `length` bytes (negative: not declared)
  // cannot fit under the cap. Only a body that arrives unpacked says ahead
  // how much of it there will be.
  bool declaredOverCap(std::int64_t length, bool packed) const;

  enum class Flow {
    More,     // the body is wanted on
    Enough,   // the sink wants no more
    OverCap,  // the body ran past the cap: the sink got it up to the cap
  };
  // Takes the next piece of the body.
  Flow take(std::string_view piece);

  enum class Ending {
    Whole,    // the body arrived to its end
    Enough,   // the sink stopped it, whatever the rest would have done
    OverCap,  // it ran past the cap
    Broken,   // it broke off or was still arriving when time ran out
  };
  // How the body ended, once its transfer has ended (`transferDone`: the
  // transfer completed without error) or has been given up.
  Ending ending(bool transferDone) const;

  bool enough() const { return state_ == Flow::Enough; }
  std::size_t received() const { return received_; }

 private:
  BodySink& sink_;
  std::size_t cap_;
  std::size_t received_ = 0;
  Flow state_ = Flow::More;
};

}  // namespace http
