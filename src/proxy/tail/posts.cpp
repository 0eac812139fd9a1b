// The tail's posts: bodies, the worker summary's debounce, the workers that
// send them, and the narration summary with its redaction.
#include "proxy/tail/posts.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "proxy/tail/record.h"
#include "proxystatus/post.h"

namespace vostrel::proxy::tail {

namespace {

// --- Redaction.

constexpr std::string_view kRedacted = "‹redacted›";

// The secrets of a narration: a bearer credential, JWT-shaped text, vendor
// tokens, a private-key block, upper-case assignments, URL passwords and
// long opaque runs, each written "‹redacted›".
const base::SecretRedactor& narrationSecrets() {
  static const base::SecretRedactor r({
      {base::SecretKind::Bearer, std::string(kRedacted)},
      {base::SecretKind::WebTokenShaped, std::string(kRedacted)},
      {base::SecretKind::VendorKey, std::string(kRedacted)},
      {base::SecretKind::PrivateKeyBlock, std::string(kRedacted)},
      {base::SecretKind::Assignment, std::string(kRedacted)},
      {base::SecretKind::URLPassword, std::string(kRedacted)},
      {base::SecretKind::OpaqueRun, std::string(kRedacted)},
  });
  return r;
}

// The white-space controls that the control filter would delete outright
// become blanks first, so that a word and a token they separate are not
// joined into one word that no rule sees.
std::string blankSpaceControls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\v' || c == '\f' || c == '\r') c = ' ';
  }
  return out;
}

// Texts that are not the agent's narration: system reminders, command
// echoes, skill preambles.
constexpr std::array<std::string_view, 5> kNarrationSkipPrefixes{
    "Base directory for this skill:", "<system-reminder>", "<command-name>", "<command-message>",
    "Caveat: The messages below were generated"};

bool isFoldedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// --- Bodies.

void appendString(std::string& out, std::string_view s) { out += base::DumpJsonHTMLSafe(Json(s)); }

// raw (a JSON text) as the service's encoder embeds it: white space between
// tokens dropped, "<", ">", "&", U+2028 and U+2029 written as \u escapes.
void appendCompactJSON(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        continue;
      case '"':
        inString = false;
        break;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '\xe2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          continue;
        }
        break;
      default:
        break;
    }
    out += c;
  }
}

constexpr std::array<std::string_view, 4> kTags{"turn_event", "worker", "receipt", "skill_usage"};

}  // namespace

// --- Text helpers.

namespace {

// Whether something was dropped just before byte k of a text that from maps
// into its source.
bool droppedBefore(const std::vector<std::size_t>& from, std::size_t k) { return k > 0 && from[k] != from[k - 1] + 1; }

// collapseWhitespace; dropped, when given, receives each place in the result
// where something was dropped (from maps text into its source).
std::string foldWhitespace(std::string_view text, const std::vector<std::size_t>* from,
                           std::vector<std::size_t>* dropped) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (isFoldedSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    if (dropped != nullptr && droppedBefore(*from, k)) dropped->push_back(out.size());
    out += c;
  }
  return out;
}

// A narration as its reader is shown it, and where control bytes or escape
// sequences were dropped from between two of its bytes.
struct shownText {
  std::string text;
  std::vector<std::size_t> dropped;
};

shownText shown(std::string_view raw, bool fold) {
  std::vector<std::size_t> from;
  std::string clean = base::DisplayText(blankSpaceControls(raw), &from);
  shownText out;
  if (!fold) {
    for (std::size_t k = 0; k < clean.size(); ++k) {
      if (droppedBefore(from, k)) out.dropped.push_back(k);
    }
    out.text = std::move(clean);
    return out;
  }
  out.text = foldWhitespace(clean, &from, &out.dropped);
  if (!out.text.empty() && out.text.back() == ' ') out.text.pop_back();
  if (!out.text.empty() && out.text.front() == ' ') {
    out.text.erase(0, 1);
    // Nothing is recorded before the first byte.
    for (auto& at : out.dropped) --at;
  }
  return out;
}

// Where a control byte went between two characters, the text reads on, so a
// secret it split is found whole; and a word may begin there, so one it
// joined to the word before is found too. A text with more such places than
// are looked at is not narration anyone reads: it goes whole.
std::string redactShown(const shownText& s) {
  auto out = narrationSecrets().RedactJoined(s.text, s.dropped);
  return out ? *std::move(out) : std::string(kRedacted);
}

}  // namespace

std::string collapseWhitespace(std::string_view text) { return foldWhitespace(text, nullptr, nullptr); }

bool redactionPatternsCompiled() { return narrationSecrets().ok(); }

std::string redactSecrets(std::string_view text) { return redactShown(shown(text, false)); }

std::string narrationSummary(std::string_view text) {
  const shownText s = shown(text, true);
  if (s.text.empty()) return "";
  for (auto prefix : kNarrationSkipPrefixes) {
    if (base::HasPrefix(s.text, prefix)) return "";
  }
  return truncateChars(redactShown(s), kNarrationMax);
}

// --- Bodies.

std::string turnEventBody(const std::string& threadID, const parsedFrame& f) {
  std::string out = "{\"thread_id\":";
  appendString(out, threadID);
  out += ",\"turn_id\":";
  appendString(out, f.turnID);
  out += ",\"turn_seq\":" + std::to_string(f.turnSeq);
  out += ",\"kind\":";
  appendString(out, f.kind);
  if (!f.payload.empty()) {
    out += ",\"payload\":";
    appendCompactJSON(out, f.payload);
  }
  if (!f.summary.empty()) {
    out += ",\"summary\":";
    appendString(out, f.summary);
  }
  if (!f.ts.empty()) {
    out += ",\"ts\":";
    appendString(out, f.ts);
  }
  if (f.degraded != 0) out += ",\"degraded\":" + std::to_string(f.degraded);
  out += '}';
  return out;
}

std::string workerEventBody(const workerPending& w, const std::string& sessionID) {
  Json body = Json::object();
  if (!w.channels.empty()) body["channels"] = w.channels;
  body["kind"] = w.kind;
  if (!sessionID.empty()) body["session_id"] = sessionID;
  body["summary"] = w.summary;
  body["ts"] = w.ts;
  body["turn_seq"] = w.turnSeq;
  return base::DumpJsonHTMLSafe(body);
}

std::string receiptBody(const std::string& kind, const std::string& updateID) {
  return base::DumpJsonHTMLSafe(Json{{"kind", kind}, {"update_id", updateID}});
}

std::string skillUsageBody(const std::string& name, const std::string& scope) {
  return base::DumpJsonHTMLSafe(Json{{"name", name}, {"scope", scope}});
}

// --- The workers.

postLanes::postLanes(std::vector<std::string> names, limits lim, const base::Context& root)
    : lim_(lim), life_(root.WithCancel()), lanes_(names.size()) {
  for (std::size_t i = 0; i < names.size(); ++i) lanes_[i].name = std::move(names[i]);
}

postLanes::~postLanes() { stop(); }

void postLanes::push(std::size_t index, std::size_t bytes, job fn) {
  std::size_t droppedNow = 0, waiting = 0;
  std::string name;
  bool firstDrop = false;
  {
    std::lock_guard g(mu_);
    if (stopped_ || life_.Done() || index >= lanes_.size()) return;
    lane& l = lanes_[index];
    // A stalled service must not let the lane grow without bound: the
    // oldest waiting posts are the stalest, so they go first.
    while (!l.waiting.empty() && (l.waiting.size() >= lim_.waiting || l.bytes + bytes > lim_.waitingBytes)) {
      l.bytes -= l.waiting.front().bytes;
      l.waiting.pop_front();
      ++droppedNow;
    }
    if (!l.worker) {
      try {
        auto worker = std::make_unique<base::TaskSet>(life_, tlog);
        worker->Spawn(fmt::format("turn_event_tail: {} posts", l.name),
                      [this, index](const base::Context& ctx) { work(index, ctx); });
        l.worker = std::move(worker);
      } catch (const std::exception&) {
        // No thread to be had: the post is lost, the proxy goes on.
        return;
      }
    }
    l.waiting.push_back(queued{bytes, std::move(fn)});
    l.bytes += bytes;
    dropped_ += droppedNow;
    if (droppedNow > 0 && !l.dropping) {
      l.dropping = true;
      firstDrop = true;
      name = l.name;
      waiting = l.waiting.size();
    }
  }
  cv_.notify_all();
  if (firstDrop) {
    tlog.Printf("turn_event_tail: {} posts are backing up ({} waiting) — dropping the oldest", name, waiting);
  }
}

void postLanes::work(std::size_t index, const base::Context& ctx) {
  std::string what;
  {
    std::lock_guard g(mu_);
    lanes_[index].thread = std::this_thread::get_id();
    what = fmt::format("turn_event_tail: {} post", lanes_[index].name);
  }
  for (;;) {
    queued next;
    {
      std::unique_lock g(mu_);
      lane& l = lanes_[index];
      ctx.Wait(g, cv_, [&] { return stopped_ || !l.waiting.empty(); });
      if (stopped_ || ctx.Done()) {
        // Ended by the root's cancel: what waits would only fail.
        l.waiting.clear();
        l.bytes = 0;
        g.unlock();
        cv_.notify_all();
        return;
      }
      if (l.waiting.empty()) continue;
      next = std::move(l.waiting.front());
      l.waiting.pop_front();
      l.bytes -= next.bytes;
      if (l.waiting.empty()) l.dropping = false;
      l.running = true;
    }
    // A failed post is dropped; the lane goes on with the next.
    base::CallLogged(tlog, what, [&] { next.fn(ctx); });
    next.fn = nullptr;
    {
      std::lock_guard g(mu_);
      lanes_[index].running = false;
    }
    cv_.notify_all();
  }
}

void postLanes::stop() {
  std::vector<std::unique_ptr<base::TaskSet>> ending;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    // Called from a job: that job's worker cannot wait for itself, and two
    // workers stopping at once must not wait for each other.
    lane* own = nullptr;
    for (auto& l : lanes_) {
      if (l.thread == std::this_thread::get_id()) own = &l;
    }
    if (own != nullptr) own->stopping = true;
    for (auto& l : lanes_) {
      l.waiting.clear();
      l.bytes = 0;
      if (own != nullptr && (&l == own || l.stopping)) continue;
      if (l.worker) ending.push_back(std::move(l.worker));
    }
  }
  life_.Cancel();
  cv_.notify_all();
  // Each worker's end cancels and joins it; none is started once stopped_
  // is set.
  ending.clear();
}

bool postLanes::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, limit, [&] {
    for (const auto& l : lanes_) {
      if (l.running || !l.waiting.empty()) return false;
    }
    return true;
  });
}

std::size_t postLanes::workers() const {
  std::lock_guard g(mu_);
  std::size_t n = 0;
  for (const auto& l : lanes_) n += l.worker ? 1 : 0;
  return n;
}

std::size_t postLanes::dropped() const {
  std::lock_guard g(mu_);
  return dropped_;
}

// --- The tail's posts.

tailPosts::tailPosts(std::string base, std::function<std::string()> token, bool debug, postLanes::limits lim,
                     const base::Context& root)
    : base_(std::move(base)), token_(std::move(token)), debug_(debug),
      lanes_({std::string(kTags[0]), std::string(kTags[1]), std::string(kTags[2]), std::string(kTags[3])}, lim,
             root) {
  submit = [this](post p) { send(std::move(p)); };
}

tailPosts::~tailPosts() { lanes_.stop(); }

std::string tailPosts::token() const {
  try {
    return token_ ? token_() : "";
  } catch (...) {
    return "";
  }
}

std::string tailPosts::narrationSummary(std::string_view text) { return tail::narrationSummary(text); }

void tailPosts::workerFrame(const parsedFrame& f, const std::set<std::string>& touched,
                            const std::string& lastTouched, Clock::time_point now) {
  std::vector<std::string> channels;
  if (!touched.empty()) {
    channels.assign(touched.begin(), touched.end());
  } else if (!lastTouched.empty()) {
    channels.push_back(lastTouched);
  }
  // An older summary still waiting is replaced unsent.
  pendingWork_ = workerPending{std::string(f.kind), truncateChars(f.summary, kWorkerSummaryMax), f.turnSeq, f.ts,
                               std::move(channels)};
  // Later frames do not push the flush back: a steady stream of lines still
  // gets a summary out every window.
  if (!flushDue_) flushDue_ = now + workerWindow;
}

void tailPosts::flushWorker(const std::string& sessionID) {
  flushDue_.reset();
  if (!pendingWork_) return;
  workerPending work = std::move(*pendingWork_);
  pendingWork_.reset();
  if (token().empty()) return;
  std::string sig = work.kind + "|" + work.summary;
  if (sig == lastWorkSig_) return;
  lastWorkSig_ = std::move(sig);
  fire(workerEvents, base_ + "/api/worker_events", workerEventBody(work, sessionID), true);
}

void tailPosts::turnEvent(const std::string& threadID, const parsedFrame& f) {
  if (token().empty()) return;
  fire(turnEvents, base_ + "/api/turn_events/live", turnEventBody(threadID, f), true);
}

void tailPosts::receipt(const std::string& updateID, const std::string& kind) {
  if (token().empty()) return;
  if (debug_) {
    tlog.Printf("turn_event_tail: RECEIPT {} {}", base::LogValue(kind),
                base::LogValue(base::TruncateUTF8(updateID, 12)));
  }
  fire(receipts, base_ + "/api/receipts/queue_event", receiptBody(kind, updateID), false);
}

void tailPosts::skillUsage(const std::string& name, const std::string& scope) {
  if (token().empty()) return;
  fire(skillUsages, base_ + "/api/skill_usages", skillUsageBody(name, scope), false);
}

void tailPosts::fire(endpoint to, std::string url, std::string body, bool retried) {
  // The bearer is the one current now. (A replay makes no posts: the tail
  // hands nothing that posts to its sink while it replays.)
  std::string bearer = token();
  if (bearer.empty()) return;
  if (submit) submit(post{to, std::move(url), std::move(body), std::move(bearer), retried});
}

void tailPosts::send(post p) {
  std::size_t bytes = p.body.size();
  std::string what = fmt::format("turn_event_tail: {} ", kTags[p.to]);
  lanes_.push(p.to, bytes, [p = std::move(p), what = std::move(what)](const base::Context& ctx) {
    if (p.retried) {
      proxystatus::postWithRetry(ctx, p.url, p.body, p.token, tlog, what);
    } else {
      proxystatus::postOnce(ctx, p.url, p.body, p.token);
    }
  });
}

std::shared_ptr<tailPosts> installPosts(turnEventTail& tail, const base::Context& root) {
  auto posts = std::make_shared<tailPosts>(tail.base, tail.getToken, tail.debug, postLanes::limits{}, root);
  tail.sink = posts;
  return posts;
}

}  // namespace vostrel::proxy::tail
