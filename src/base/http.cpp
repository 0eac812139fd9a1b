#include "base/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/url.h"

namespace vostrel::base {

std::size_t httpIdlePerHost = 16;
std::size_t httpIdleTotal = 32;
std::chrono::milliseconds httpIdleTimeout{90000};

namespace {

void globalInit() {
  // Function-local static: initialised once, thread-safe, before any handle.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// DNS answers and TLS sessions are shared by every transfer of the process,
// so a request to a host seen recently skips the lookup and resumes its TLS
// session instead of a full handshake. Never destroyed: transfers may run
// until the process exits.
class Share {
 public:
  static CURLSH* Get() {
    static Share* s = new Share();
    return s->sh_;
  }

 private:
  Share() : sh_(curl_share_init()) {
    if (sh_ == nullptr) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* u) { static_cast<Share*>(u)->mu_[d].lock(); }
  static void unlock(CURL*, curl_lock_data d, void* u) { static_cast<Share*>(u)->mu_[d].unlock(); }

  CURLSH* sh_;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

// libcurl's own sockets are not close-on-exec; ours are, from the start, so
// that no child we start (or a server it starts) holds a connection open
// after we drop it. Set on every easy handle.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
#ifdef SOCK_CLOEXEC
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#else
  curl_socket_t fd = ::socket(a->family, a->socktype, a->protocol);
  if (fd != CURL_SOCKET_BAD) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Some libcurl versions open the multi handle's wake-up socket pair without
// close-on-exec, and a pooled pair lives long. Every descriptor of these
// programs is meant to be close-on-exec, so marking each one above 2 that is
// not (the pair's, whatever their numbers) is safe.
void closeOnExecAll() {
  DIR* d = ::opendir("/dev/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

// A multi handle with its one easy handle. The multi handle's connection
// cache keeps the connection its last transfer left open, so a pair taken up
// again by a request to the same origin sends it on that connection.
struct Handles {
  Handles() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // One connection per pair: the pool, not libcurl, decides how many stay.
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    closeOnExecAll();
  }
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes a cached connection
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  CURLM* multi;
  CURL* easy;
  std::string origin;  // scheme, host, port and proxy of the last transfer
  SteadyClock::time_point idleSince;
};

// The process's keep-alive connections: idle pairs by origin, most recently
// used last. Every request of the process draws on it, so the requests to one
// host share a few connections (and their TLS sessions) instead of opening
// one each. A transfer that was abandoned mid-way leaves no connection behind
// (libcurl closes it when the transfer is removed unfinished), so a stream's
// connection closes with the stream.
class Pool {
 public:
  static Pool& Get() {
    static auto* p = new Pool();  // never destroyed: transfers may run until exit
    return *p;
  }

  // An idle pair of this origin, else a new one (which may be empty when
  // libcurl could not allocate).
  std::unique_ptr<Handles> Take(const std::string& origin) {
    std::unique_ptr<Handles> found;
    std::vector<std::unique_ptr<Handles>> expired;
    {
      std::lock_guard<std::mutex> g(mu_);
      expired = pruneLocked(SteadyClock::now());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    // Freed outside the lock: closing a connection is I/O.
    expired.clear();
    if (!found) found = std::make_unique<Handles>();
    found->origin = origin;
    return found;
  }

  // Keeps a pair whose transfer is over (and whose options were reset) for
  // the next request to its origin, within the pool's bounds.
  void Give(std::unique_ptr<Handles> h) {
    if (!h || h->multi == nullptr || h->easy == nullptr) return;
    std::vector<std::unique_ptr<Handles>> dropped;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto now = SteadyClock::now();
      dropped = pruneLocked(now);
      h->idleSince = now;
      std::size_t same = 0;
      for (const auto& p : idle_) same += p->origin == h->origin ? 1 : 0;
      if (httpIdlePerHost == 0) {
        dropped.push_back(std::move(h));
        return;
      }
      if (same >= httpIdlePerHost) {
        // The oldest of the origin makes room.
        auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& p) { return p->origin == h->origin; });
        dropped.push_back(std::move(*it));
        idle_.erase(it);
      }
      idle_.push_back(std::move(h));
      while (idle_.size() > httpIdleTotal) {
        dropped.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
    }
  }

 private:
  std::vector<std::unique_ptr<Handles>> pruneLocked(SteadyClock::time_point now) {
    std::vector<std::unique_ptr<Handles>> out;
    while (!idle_.empty() && now - idle_.front()->idleSince >= httpIdleTimeout) {
      out.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    return out;
  }

  std::mutex mu_;
  std::deque<std::unique_ptr<Handles>> idle_;
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string v = Getenv(name); !v.empty()) return v;
  }
  return {};
}

// The user-info of a URL ("user:password"), empty when it has none.
std::string userInfo(std::string_view url) {
  auto p = SplitURL(url);
  return p.at ? std::string(url.substr(p.authorityBegin, *p.at - p.authorityBegin)) : std::string();
}

// The URL as it may appear in an error: no user-info, no query, no fragment.
std::string redactURL(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  if (auto u = userInfo(out); !u.empty()) out.erase(SplitURL(out).authorityBegin, u.size() + 1);
  return out;
}

// "GET" -> "Get", as errors of the standard Go client read.
std::string methodWord(std::string_view m) {
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when the URL names none
};

std::optional<URLParts> parseURLUncached(const std::string& url);

// A thread sends most of its requests to one URL (an MCP endpoint, a
// service's API): the last parse is kept.
std::optional<URLParts> parseURL(const std::string& url) {
  thread_local std::string lastURL;
  thread_local std::optional<URLParts> lastParts;
  if (lastParts && url == lastURL) return lastParts;
  auto parts = parseURLUncached(url);
  lastURL = url;
  lastParts = parts;
  return parts;
}

std::optional<URLParts> parseURLUncached(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = URLParts{scheme, host, ""};
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) out->port = port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ':';
  });
}

bool validHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One libcurl transfer, driven on the calling thread through the multi
// handle of its pair so that a wake-up from another thread (cancel, Close)
// interrupts the wait at once. The pair comes from the pool and goes back to
// it when the transfer is over.
class Transfer {
 public:
  Transfer(const Context& ctx, bool streaming) : ctx_(ctx), streaming_(streaming) {
    globalInit();
    errbuf_[0] = '\0';
  }

  ~Transfer() {
    reg_.Release();
    teardownEasy();
    curl_slist_free_all(headers_);
    curl_mime_free(mime_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Setup(const HttpRequest& req) {
    prefix_ = fmt::format("{} \"{}\"", methodWord(req.method), redactURL(req.url));
    auto parts = parseURL(req.url);
    if (!parts) return Fail(Error(ErrInvalidRequest, prefix_ + ": invalid URL"));
    auto scheme = ToLowerAscii(parts->scheme);
    if (scheme != "http" && scheme != "https") {
      return Fail(Error(ErrInvalidRequest, fmt::format("{}: unsupported protocol scheme \"{}\"", prefix_, scheme)));
    }
    auto method = req.method.empty() ? std::string("GET") : req.method;
    if (!validHeaderName(method)) return Fail(Error(ErrInvalidRequest, prefix_ + ": invalid method"));
    if (auto u = userInfo(req.url); !u.empty()) secrets_.push_back(u);
    for (const auto& [name, value] : req.headers) {
      if (!validHeaderName(name)) return Fail(Error(ErrInvalidRequest, prefix_ + ": invalid header field name"));
      if (!validHeaderValue(value)) {
        return Fail(Error(ErrInvalidRequest, fmt::format("{}: invalid header field value for {}", prefix_, name)));
      }
      if (value.size() >= 4) secrets_.push_back(value);
    }
    maxBody_ = req.maxBody;
    truncate_ = req.truncateBody;

    // The proxy is chosen here rather than by libcurl so that both spellings
    // of the variables count and loopback never goes through a proxy.
    std::string proxy;
    if (!IsLoopbackHost(parts->host)) {
      proxy = scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
    }
    {
      auto h = Pool::Get().Take(fmt::format("{}://{}:{} {}", scheme, parts->host, parts->port, proxy));
      std::lock_guard<std::mutex> g(hMu_);
      h_ = std::move(h);
      multi_ = h_->multi;
      easy_ = h_->easy;
    }
    if (multi_ == nullptr || easy_ == nullptr) return Fail(Error(prefix_ + ": cannot create a transfer"));

    curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A cancelled transfer must not wait for a name lookup still under way.
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
#endif
    if (CURLSH* sh = Share::Get()) curl_easy_setopt(easy_, CURLOPT_SHARE, sh);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own lookup
    if (auto u = userInfo(proxy); !u.empty()) secrets_.push_back(u);
    if (!proxy.empty()) {
      auto noProxy = envAny("NO_PROXY", "no_proxy");
      if (!noProxy.empty()) curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy.c_str());
    }

    if (!req.multipart.empty()) {
      mime_ = curl_mime_init(easy_);
      for (const auto& p : req.multipart) {
        curl_mimepart* part = curl_mime_addpart(mime_);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
      }
      curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && req.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      body_ = req.body;
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool hasExpect = false;
    bool hasContentType = false;
    for (const auto& [name, value] : req.headers) {
      hasExpect = hasExpect || equalFold(name, "Expect");
      hasContentType = hasContentType || equalFold(name, "Content-Type");
      // "Name;" is libcurl's way of sending a header with an empty value.
      auto line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // libcurl would wait for "100 Continue" before sending a larger body.
    if (!hasExpect) headers_ = curl_slist_append(headers_, "Expect:");
    // Without a type of the caller's, libcurl labels a body as a form.
    if (!hasContentType && mime_ == nullptr) {
      headers_ = curl_slist_append(headers_, "Content-Type:");
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Fail(Error(prefix_ + ": cannot start the transfer"));
    added_ = true;
    reg_ = ctx_.OnCancel([this] { wake(); });
    return {};
  }

  // Runs the transfer until until() holds or it finishes. Fails when the
  // context ends, the stream is closed or the deadline passes first.
  Status Drive(const std::function<bool()>& until, std::optional<SteadyClock::time_point> deadline) {
    // Set before the first look at the close flag and the context, so that
    // a Close or cancel either is seen there or wakes the wait.
    driving_.store(true);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{driving_};
    for (;;) {
      if (closed_.load()) return Fail(Error(ErrStreamClosed));
      if (auto err = ctx_.Err()) return Fail(Wrap(*err, "{}", prefix_));
      if (easy_ == nullptr) return Fail(Error(ErrStreamClosed));
      // What has already arrived is taken even when the deadline has passed:
      // a zero wait still reads it.
      int running = 0;
      if (auto mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        return Fail(Errorf("{}: {}", prefix_, curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = m->data.result;
        }
      }
      if (finished_ || until()) return {};
      auto now = SteadyClock::now();
      if (deadline && now >= *deadline) {
        return Fail(Wrap(Error(ErrDeadlineExceeded, "context deadline exceeded (request timeout)"), "{}", prefix_));
      }
      int waitMs = 60000;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
      }
      if (auto mc = curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr); mc != CURLM_OK) {
        return Fail(Errorf("{}: {}", prefix_, curl_multi_strerror(mc)));
      }
    }
  }

  bool Finished() const { return finished_; }
  bool HeadersDone() const { return headersDone_; }

  // The outcome of a finished transfer.
  Status FinishStatus() const {
    if (result_ == CURLE_OK || truncated_) return {};
    if (tooLarge_) {
      return Fail(Wrap(Error(ErrBodyTooLarge, fmt::format("response body too large (limit {} bytes)", maxBody_)), "{}",
                       prefix_));
    }
    std::string msg = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    return Fail(Errorf("{}: {}", prefix_, scrub(std::string(trimView(msg)))));
  }

  int StatusCode() const { return status_; }
  const Headers& ResponseHeaders() const { return respHeaders_; }
  std::string TakeData() { return std::exchange(data_, std::string()); }
  bool HasData() const { return !data_.empty(); }
  // While set, a stream's bytes are appended there instead of to its own buffer.
  void SetSink(std::string* to) { sink_ = to; }

  // From any thread: makes Drive return ErrStreamClosed at once.
  void Close() {
    closed_.store(true);
    wake();
  }

  // Drops the connection; only while no Drive runs.
  void TeardownEasy() { teardownEasy(); }

  // From now on the body's bytes are read and thrown away.
  void DiscardBody() {
    discard_ = true;
    data_.clear();
  }

 private:
  static std::string ToLowerAscii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Interrupts a Drive under way on another thread. With none under way
  // there is nothing to interrupt: the next Drive sees the close or the
  // cancellation before it waits.
  void wake() {
    if (!driving_.load()) return;
    std::lock_guard<std::mutex> g(hMu_);
    if (h_) curl_multi_wakeup(h_->multi);
  }

  // Ends the transfer and gives the pair back to the pool. A transfer
  // removed before it completed takes its connection with it; a completed
  // one leaves a reusable connection in the pair.
  void teardownEasy() {
    std::unique_ptr<Handles> h;
    {
      std::lock_guard<std::mutex> g(hMu_);
      h = std::move(h_);
      multi_ = nullptr;
      easy_ = nullptr;
    }
    if (!h) return;
    if (h->multi == nullptr || h->easy == nullptr) return;
    if (std::exchange(added_, false)) curl_multi_remove_handle(h->multi, h->easy);
    // Nothing of this transfer (callbacks into it, its header list) may
    // outlive it in the handle.
    curl_easy_reset(h->easy);
    Pool::Get().Give(std::move(h));
  }

  // Error texts must never carry a header value (a bearer) even if a
  // library message echoed one.
  std::string scrub(std::string msg) const {
    for (const auto& s : secrets_) {
      for (auto pos = msg.find(s); pos != std::string::npos; pos = msg.find(s, pos)) {
        msg.replace(pos, s.size(), "[redacted]");
      }
    }
    return msg;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (t->discard_) return len;
    if (!t->streaming_ && t->data_.size() + len > t->maxBody_) {
      if (t->truncate_) {
        t->data_.append(p, t->maxBody_ - t->data_.size());
        t->truncated_ = true;
      } else {
        t->tooLarge_ = true;
      }
      return 0;  // ends the transfer: the rest is never read
    }
    (t->sink_ != nullptr ? *t->sink_ : t->data_).append(p, len);
    return len;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim 1xx): start over.
      t->respHeaders_.clear();
      auto sp = line.find(' ');
      t->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    auto body = trimView(line);
    if (body.empty()) {
      if (t->status_ >= 200) t->headersDone_ = true;
      return len;
    }
    auto colon = body.find(':');
    if (colon != std::string_view::npos) {
      t->respHeaders_.emplace_back(std::string(trimView(body.substr(0, colon))),
                                   std::string(trimView(body.substr(colon + 1))));
    }
    return len;
  }

  Context ctx_;
  bool streaming_;
  std::mutex hMu_;  // guards h_ against a wake-up from another thread
  std::unique_ptr<Handles> h_;
  CURLM* multi_ = nullptr;  // h_'s, while the transfer holds it
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  curl_mime* mime_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::string prefix_;
  std::string body_;
  std::vector<std::string> secrets_;
  std::size_t maxBody_ = 0;
  bool truncate_ = false;
  bool discard_ = false;
  bool tooLarge_ = false;
  bool truncated_ = false;
  int status_ = 0;
  bool headersDone_ = false;
  Headers respHeaders_;
  std::string data_;
  std::string* sink_ = nullptr;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> closed_{false};
  std::atomic<bool> driving_{false};  // a Drive is under way
  Context::Registration reg_;
};

std::optional<SteadyClock::time_point> ownDeadline(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  return SteadyClock::now() + timeout;
}

class CurlStream : public HttpStream {
 public:
  explicit CurlStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  int Status() const override { return t_->StatusCode(); }
  const Headers& ResponseHeaders() const override { return t_->ResponseHeaders(); }

  Result<std::string> Read() override {
    std::lock_guard<std::mutex> g(ioMu_);
    if (closed_.load()) return Fail(Error(ErrStreamClosed));
    if (t_->HasData()) return t_->TakeData();
    if (!t_->Finished()) {
      if (auto s = t_->Drive([this] { return t_->HasData(); }, std::nullopt); !s) {
        t_->TeardownEasy();
        return Fail(s.error());
      }
      if (t_->HasData()) return t_->TakeData();
    }
    if (auto s = t_->FinishStatus(); !s) return Fail(s.error());
    return std::string();
  }

  Result<bool> ReadAppend(std::string& to) override {
    std::lock_guard<std::mutex> g(ioMu_);
    if (closed_.load()) return Fail(Error(ErrStreamClosed));
    if (t_->HasData()) {
      to.append(t_->TakeData());
      return true;
    }
    if (!t_->Finished()) {
      const std::size_t before = to.size();
      t_->SetSink(&to);
      auto s = t_->Drive([&] { return to.size() > before; }, std::nullopt);
      t_->SetSink(nullptr);
      if (!s) {
        t_->TeardownEasy();
        return Fail(s.error());
      }
      if (to.size() > before) return true;
    }
    if (auto s = t_->FinishStatus(); !s) return Fail(s.error());
    return false;
  }

  void Close() override {
    closed_.store(true);
    t_->Close();
    // With no Read under way, drop the connection now rather than at destruction.
    std::unique_lock<std::mutex> l(ioMu_, std::try_to_lock);
    if (l.owns_lock()) t_->TeardownEasy();
  }

  void CloseAfter(std::chrono::milliseconds linger) override {
    {
      std::lock_guard<std::mutex> g(ioMu_);
      if (!closed_.load() && !t_->Finished()) {
        t_->DiscardBody();
        // Ends with the body, or fails at the deadline, the context's end or a Close.
        (void)t_->Drive([] { return false; }, SteadyClock::now() + linger);
      }
    }
    Close();
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::mutex ioMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void HttpWarmUp() {
  // Detached: it only initialises process-wide state and ends; whatever
  // happens first, the program exiting or a request, does not depend on it.
  std::thread([] {
    globalInit();
    (void)Share::Get();
  }).detach();
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  Transfer t(ctx, false);
  if (auto s = t.Setup(req); !s) return Fail(s.error());
  if (auto s = t.Drive([] { return false; }, ownDeadline(req.timeout)); !s) return Fail(s.error());
  if (auto s = t.FinishStatus(); !s) return Fail(s.error());
  HttpResponse r;
  r.status = t.StatusCode();
  r.headers = t.ResponseHeaders();
  r.body = t.TakeData();
  return r;
}

Result<std::unique_ptr<HttpStream>> HttpOpenStream(const Context& ctx, const HttpRequest& req) {
  auto t = std::make_unique<Transfer>(ctx, true);
  if (auto s = t->Setup(req); !s) return Fail(s.error());
  auto* raw = t.get();
  if (auto s = t->Drive([raw] { return raw->HeadersDone(); }, ownDeadline(req.timeout)); !s) return Fail(s.error());
  if (!t->HeadersDone()) {
    if (auto s = t->FinishStatus(); !s) return Fail(s.error());
    return Fail(Error("stream ended before its headers"));
  }
  return std::unique_ptr<HttpStream>(std::make_unique<CurlStream>(std::move(t)));
}

}  // namespace vostrel::base
