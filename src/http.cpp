#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "response_head.hpp"
#include "sockets.hpp"
#include "text.hpp"
#include "url.hpp"

namespace http {
namespace {

constexpr const char* kUserAgent = "varnel-xteink-sync/" VXS_VERSION;
constexpr long kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

// Loopback is never reached through a proxy.
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";

std::string noProxyList(const platform::Env& env) {
  std::string list = env.get("no_proxy");
  if (list.empty()) list = env.get("NO_PROXY");
  if (text::trim(list) == "*") return "*";
  if (text::trim(list).empty()) return kLoopback;
  return list + "," + kLoopback;
}

std::string duration(Millis d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// "Get" or "Post": the method with only its first letter upper case.
std::string methodWord(std::string_view method) {
  std::string word;
  for (const char c : method) word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word;
}

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

namespace {

// ---- A transfer's connection, as the client's Sockets know it ----

// The address libcurl connects to; an empty one (length 0) if it does not fit,
// which no spare goes to.
platform::SocketAddress addressOf(const curl_sockaddr& address) {
  platform::SocketAddress to;
  if (address.addrlen <= to.bytes.size()) {
    std::memcpy(to.bytes.data(), &address.addr, address.addrlen);
    to.length = address.addrlen;
  }
  return to;
}

// libcurl's "Failed to connect to H port P after N ms: ..." counts N up to
// the moment it handed the connect to the client's sockets, which then made
// it: `text` with the `ms` the whole transfer took in N's place.
std::string withConnectTime(std::string text, long long ms) {
  constexpr std::string_view kAfter = " after ";
  const std::size_t from = text.find(kAfter);
  if (from == std::string::npos) return text;
  const std::size_t digits = from + kAfter.size();
  const std::size_t end = text.find(" ms: ", digits);
  const std::string_view n = std::string_view(text).substr(digits, end == std::string::npos ? 0 : end - digits);
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return text;
  return text.replace(digits, end - digits, std::to_string(ms));
}

// What one transfer tells the client's Sockets: the sockets it has them
// open, when its request goes out, and what its answer shows.
class TransferSockets {
 public:
  TransferSockets(Sockets& sockets, bool followUp) : sockets_(sockets), followUp_(followUp) {}

  // The transfer's connections must be made by then.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // libcurl's callbacks; `self` is the TransferSockets.
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<TransferSockets*>(self);
    const Result<platform::Socket> s = t.sockets_.open(
        addressOf(*address), address->family, address->socktype, address->protocol, t.deadline_);
    if (!s) {
      t.connectFailed_ = true;
      t.connectTimedOut_ = t.connectTimedOut_ || Clock::now() >= t.deadline_;
      return CURL_SOCKET_BAD;
    }
    t.opened_.push_back(*s);
    return static_cast<curl_socket_t>(*s);
  }

  // libcurl tells what goes out; a request's head going out means the
  // request has been sent (the device's requests have no body).
  static int onDebug(CURL*, curl_infotype type, char*, std::size_t, void* self) {
    auto& t = *static_cast<TransferSockets*>(self);
    if (type == CURLINFO_HEADER_OUT) t.sockets_.requestSent(t.connection(), t.followUp_);
    return 0;
  }

  void answerBegan() {
    if (const std::optional<platform::Socket> s = connection()) sockets_.answerBegan(*s);
  }

  void serverAnswered(bool closes) {
    if (const std::optional<platform::Socket> s = connection()) sockets_.serverAnswered(*s, closes);
  }

  // The time limit passed while a connection was being made.
  bool connectTimedOut() const { return connectTimedOut_; }

  // A connection this transfer's sockets were to make could not be made.
  bool connectFailed() const { return connectFailed_; }

 private:
  // The socket of the transfer's connection, when the transfer opened it:
  // the last it opened that is still open. A connection kept from an
  // earlier transfer is not known here.
  std::optional<platform::Socket> connection() const {
    for (auto s = opened_.rbegin(); s != opened_.rend(); ++s) {
      if (sockets_.isOpen(*s)) return *s;
    }
    return std::nullopt;
  }

  Sockets& sockets_;
  const bool followUp_;  // another request to the server may follow
  Clock::time_point deadline_ = Clock::time_point::max();
  bool connectTimedOut_ = false;
  bool connectFailed_ = false;
  std::vector<platform::Socket> opened_;
};

// libcurl's callbacks for every socket of the client; `sockets` is its
// Sockets.
int onSocketOptions(void* sockets, curl_socket_t s, curlsocktype) {
  const Sockets::Given given = static_cast<Sockets*>(sockets)->setUp(static_cast<platform::Socket>(s));
  return given == Sockets::Given::Connected ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

int onCloseSocket(void* sockets, curl_socket_t s) {
  static_cast<Sockets*>(sockets)->close(static_cast<platform::Socket>(s));
  return 0;
}

}  // namespace

// The client's transfers, moved on together by one libcurl multi handle.
// Whichever exchange waits drives them all; each transfer that ends is marked
// on its own exchange, and a failure of the multi handle itself ends every
// live exchange.
class Client::Loop {
 public:
  Loop(const platform::Env& env, ConnectionRules rules)
      : multi(curl_multi_init()), noProxy(noProxyList(env)), sockets(rules) {}
  ~Loop() { curl_multi_cleanup(multi); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool add(Exchange::Impl& x);
  void remove(Exchange::Impl& x);

  // Moves every live transfer on until `ready()` holds, `x` has ended or
  // `deadline` has passed.
  void drive(const Exchange::Impl& x, const std::function<bool()>& ready,
             Clock::time_point deadline);

  CURLM* const multi;
  const std::string noProxy;
  Sockets sockets;

 private:
  void failAll(CURLMcode mc);
  std::vector<Exchange::Impl*> live_;
};

// One transfer: its settings, how far it has come, and libcurl's callbacks
// for what arrives.
struct Exchange::Impl {
  Impl(BodySink& sink, Client::Loop& client, bool followUp)
      : loop(&client), connection(client.sockets, followUp), intake(sink) {}

  Client::Loop* loop;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string word;  // "Get", "Post"
  std::string shownUrl;
  Millis timeout{};
  Millis endGrace{};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::vector<std::string> tried;  // the IPv4 addresses connected to or tried, in order

  TransferSockets connection;
  ResponseHead head;  // of the response being received
  bool headersDone = false;  // the final response's headers have arrived
  long status = 0;

  // Where the final response's body goes, from its first byte.
  BodyIntake intake;
  bool overCap = false;
  bool outOfMemory = false;  // the body could not be kept
  bool discarding = false;   // nobody reads the body any more
  bool done = false;
  CURLcode result = CURLE_OK;

  // Waits up to the end grace for the rest of a body that was not read to
  // its end, and drops it as it arrives. A transfer cut off takes its
  // connection with it; what is left of a body read only in part (the last
  // chunk after a listing's JSON, an error page nobody reads) usually
  // follows at once, and then the connection can serve the next request.
  void letBodyEnd() {
    if (easy == nullptr || done || overCap) return;
    discarding = true;
    driveUntil([] { return false; }, Clock::now() + endGrace);
  }

  ~Impl() {
    if (easy != nullptr) {
      loop->remove(*this);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& x = *static_cast<Impl*>(self);
    const std::size_t len = size * count;
    switch (x.head.take(std::string_view(data, len))) {
      case ResponseHead::Line::Start:
        x.connection.answerBegan();
        break;
      case ResponseHead::Line::End:
        if (long code = 0; curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
                           !x.head.interim(code)) {
          x.takeAsFinal(code);
        }
        break;
      case ResponseHead::Line::Field:
        break;
    }
    return len;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) try {
    auto& x = *static_cast<Impl*>(self);
    const std::size_t len = size * count;
    const std::string_view piece(data, len);
    if (x.discarding) return len;
    // libcurl hands on no body of a redirect it follows: one that looked like
    // a redirect but was not followed is the final response.
    if (!x.headersDone) x.takeAsFinal();
    if (x.intake.take(piece) == BodyIntake::Flow::OverCap) {
      x.overCap = true;
      return 0;  // ends the transfer with an error
    }
    return len;
  } catch (const std::bad_alloc&) {
    // No exception may pass through libcurl's C code: running out of memory
    // ends the transfer with an error instead.
    static_cast<Impl*>(self)->outOfMemory = true;
    return 0;
  }

  // The response being received is the final one, with status `code`
  // (libcurl's, when not given).
  void takeAsFinal(std::optional<long> code = std::nullopt) {
    if (code) {
      status = *code;
    } else {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    }
    headersDone = true;
    connection.serverAnswered(head.closesConnection(status));
  }

  void driveUntil(const std::function<bool()>& ready,
                  Clock::time_point deadline = Clock::time_point::max()) {
    loop->drive(*this, ready, deadline);
  }

  // The transfer has ended with `code`, or `cause` when the loop failed.
  void end(CURLcode code, const char* cause = nullptr) {
    done = true;
    result = code;
    if (cause != nullptr) std::snprintf(errbuf, sizeof errbuf, "%s", cause);
  }

  // libcurl opens a socket for each address it tries; the address is
  // noted before the client's sockets take over.
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto& x = *static_cast<Impl*>(self);
    if (const std::optional<platform::Ipv4> a = platform::ipv4Of(addressOf(*address))) {
      x.tried.push_back(platform::toText(*a));
    }
    return TransferSockets::onOpenSocket(&x.connection, purpose, address);
  }

  // What happened to a transfer that failed: whether an HTTP answer (any
  // status line, a redirect's included) came before, or the URL was refused
  // before anything went out.
  Error::Kind kind() const {
    long code = 0;
    if (headersDone || (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0)) {
      return Error::Kind::Body;
    }
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) return Error::Kind::NotSent;
    return Error::Kind::NoAnswer;
  }

  std::string cause() const {
    if (overCap) return "response body exceeds " + std::to_string(kMaxBody >> 20) + " MiB";
    if (outOfMemory) return "out of memory for the response body";
    if ((result == CURLE_OPERATION_TIMEDOUT || connection.connectTimedOut()) && !headersDone) {
      return "time limit of " + duration(timeout) + " exceeded while awaiting headers";
    }
    if (errbuf[0] == '\0') return curl_easy_strerror(result);
    if (result == CURLE_COULDNT_CONNECT && connection.connectFailed()) {
      curl_off_t spent = 0;  // microseconds
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &spent);
      return withConnectTime(errbuf, spent / 1000);
    }
    return errbuf;
  }

  Status failure() const {
    return std::unexpected(
        Error{.text = word + " \"" + shownUrl + "\": " + cause(), .kind = kind(), .addresses = tried});
  }

  // Sets up the transfer: the settings every transfer of the program has,
  // and those of `request`.
  void configure(const Request& request);
};

bool Client::Loop::add(Exchange::Impl& x) {
  if (curl_multi_add_handle(multi, x.easy) != CURLM_OK) return false;
  live_.push_back(&x);
  return true;
}

void Client::Loop::remove(Exchange::Impl& x) {
  curl_multi_remove_handle(multi, x.easy);
  std::erase(live_, &x);
}

void Client::Loop::drive(const Exchange::Impl& x, const std::function<bool()>& ready,
                         Clock::time_point deadline) {
  while (!x.done && !ready()) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) static_cast<Exchange::Impl*>(owner)->end(msg->data.result);
    }
    if (mc != CURLM_OK) failAll(mc);
    if (x.done || ready()) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // The wait ends in time for the sockets' next look, too.
    const Clock::time_point until = std::min(deadline, sockets.beforeWait());
    const auto wait = std::clamp<Millis::rep>(std::chrono::ceil<Millis>(until - now).count(), 0, 1000);
    // A wait that fails would fail again at once: the transfers end instead.
    // Handshakes kept aside wake the wait as they are made, to be closed.
    std::vector<curl_waitfd> extra;
    for (const platform::Socket s : sockets.watched()) {
      extra.push_back({static_cast<curl_socket_t>(s), CURL_WAIT_POLLOUT, 0});
    }
    const CURLMcode pc = curl_multi_poll(multi, extra.data(), static_cast<unsigned>(extra.size()),
                                         static_cast<int>(wait), nullptr);
    if (pc != CURLM_OK) failAll(pc);
  }
}

void Client::Loop::failAll(CURLMcode mc) {
  for (Exchange::Impl* x : live_) {
    if (!x->done) x->end(CURLE_FAILED_INIT, curl_multi_strerror(mc));
  }
}

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  status_ = impl_->status;
}

Exchange::~Exchange() { impl_->letBodyEnd(); }

Status Exchange::read() {
  Impl& x = *impl_;
  curl_off_t declared = -1;
  curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (!x.overCap && !x.done && x.intake.declaredOverCap(declared, x.head.encoded())) {
    x.overCap = true;  // no need to wait for what cannot be kept
    return x.failure();
  }
  x.driveUntil([&x] { return x.intake.enough(); });
  switch (x.intake.ending(x.done && x.result == CURLE_OK)) {
    case BodyIntake::Ending::Whole:
    case BodyIntake::Ending::Enough:
      return {};
    case BodyIntake::Ending::OverCap:
      x.overCap = true;
      break;
    case BodyIntake::Ending::Broken:
      break;
  }
  return x.failure();
}

// The settings every transfer of the program has, and those of `request`.
void Exchange::Impl::configure(const Request& request) {
  CURL* const e = easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_NOPROXY, loop->noProxy.c_str());
  // A name is looked up once for the client's whole life, however long its
  // exchanges take: the device's multicast-DNS name is slow to look up.
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
  // A lookup still going on when the time limit passes is left to finish
  // on its own: the exchange ends on time instead of waiting for it.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Certificates are checked as always; a revocation server that cannot be
  // reached (blocked, behind a portal) counts as no answer, as in browsers,
  // while a certificate known to be revoked still fails. Only Windows'
  // Schannel checks revocation this way; other TLS libraries ignore the bit.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));

  headers = curl_slist_append(headers, "Accept:");  // libcurl's default is unwanted
  if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Tells when the request has gone out: the client's sockets then close a
  // connection made ahead that it did not take, and may make the next.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &TransferSockets::onDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &connection);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::Impl::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocketOptions);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &loop->sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &loop->sockets);
}


Client::Client(Millis timeout, const platform::Env& env, Millis endGrace, ConnectionRules rules)
    : loop_((initCurlOnce(), std::make_unique<Loop>(env, rules))),
      timeout_(timeout),
      endGrace_(endGrace) {}

Client::~Client() = default;

int Client::sparesMade() const { return loop_->sockets.sparesMade(); }

Series::Series(Client& client) : client_(client) { client_.loop_->sockets.beginSeries(); }

Series::~Series() { client_.loop_->sockets.endSeries(); }

Result<std::unique_ptr<Exchange>> Client::send(const Request& request, BodySink& sink) {
  const std::string word = methodWord(request.method);
  const std::string shown = url::redact(request.url);
  const std::string scheme = url::scheme(request.url);
  // A URL that cannot be used is never sent.
  constexpr Error::Kind notSent = Error::Kind::NotSent;
  if (scheme != "http" && scheme != "https") {
    return fail(notSent, word + " \"" + shown + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  {
    CURLU* u = curl_url();
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(notSent, "parse \"" + shown + "\": " + curl_url_strerror(rc));
  }

  auto x = std::make_unique<Exchange::Impl>(sink, *loop_, request.followUp);
  x->word = word;
  x->shownUrl = shown;
  x->timeout = timeout_;
  x->endGrace = endGrace_;
  x->connection.setDeadline(Clock::now() + timeout_);
  x->easy = curl_easy_init();
  if (x->easy == nullptr) return fail(notSent, word + " \"" + shown + "\": cannot start a transfer");
  x->configure(request);
  if (!loop_->add(*x)) {
    curl_easy_cleanup(x->easy);
    x->easy = nullptr;
    return fail(notSent, word + " \"" + shown + "\": cannot start a transfer");
  }

  x->driveUntil([&x] { return x->headersDone; });
  // A response that looked like a redirect but was not followed is final.
  if (!x->headersDone && x->done && x->result == CURLE_OK) x->takeAsFinal();
  if (!x->headersDone) return std::unexpected(x->failure().error());
  return std::unique_ptr<Exchange>(new Exchange(std::move(x)));
}

}  // namespace http
