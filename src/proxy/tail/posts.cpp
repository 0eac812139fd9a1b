// The tail's posts: bodies, the worker summary's debounce, the workers that
// send them, and the narration summary with its redaction.
#include "proxy/tail/posts.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "proxy/tail/record.h"
#include "proxystatus/post.h"

namespace vostrel::proxy::tail {

namespace {

// --- Redaction.

// What a rule's match gives away: the part that goes (its one group, or the
// whole match when it has none); what comes before it in the match stays,
// except after a bearer word, which is written "Bearer ".
struct redactionRule {
  RE2 re;
  bool bearer;
  redactionRule(const char* pattern, bool bearerWord = false) : re(pattern), bearer(bearerWord) {}
};

// Every rule is matched against the same text and the parts they give away
// are replaced together, so that no rule's replacement can hide what another
// would have found.
const std::array<redactionRule, 6>& redactionRules() {
  static const std::array<redactionRule, 6> rules{{
      // A bearer credential: the word stays, the token goes, with every
      // character a bearer token may hold.
      {R"(\b[Bb]earer\s+([A-Za-z0-9._~+/\-]+=*))", true},
      // JSON Web Token shaped text.
      {R"(\beyJ[A-Za-z0-9._\-]{12,})"},
      // Vendor tokens: API secret keys, GitHub's classic (personal, OAuth,
      // user-to-server, server-to-server) and fine-grained tokens, Slack's.
      {R"((?i)\b(?:sk|gh[pous]|github_pat|xox[baprs])[-_][A-Za-z0-9_\-]{6,})"},
      // An upper-case variable assignment: the name stays.
      {R"(\b[A-Z][A-Z0-9_]{2,}=(\S+))"},
      // User name and password in a URL: the scheme stays.
      {R"((?i)\b[a-z][a-z0-9+.\-]*://([^/\s:@]+:[^/\s@]+)@)"},
      // A long opaque run.
      {R"(\b[A-Za-z0-9_\-]{32,}\b)"},
  }};
  return rules;
}

constexpr std::string_view kRedacted = "‹redacted›";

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

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (isFoldedSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

bool redactionPatternsCompiled() {
  for (const auto& r : redactionRules()) {
    if (!r.re.ok()) return false;
  }
  return true;
}

namespace {

// What the rules find in a text: the bytes that go, and each bearer word with
// the white space after it, which is written "Bearer ".
struct findings {
  std::vector<bool> secret;
  std::vector<std::pair<std::size_t, std::size_t>> bearerWords;
};

// Runs every rule over one reading of the text. at, when given, holds for
// each byte of the reading its place in the text; a match then covers the
// text from its first byte's place to its last's, with what lies between.
void findSecrets(std::string_view reading, const std::vector<std::size_t>* at, findings& f) {
  auto place = [&](std::size_t k) { return at == nullptr ? k : (*at)[k]; };
  const re2::StringPiece all(reading.data(), reading.size());
  for (const auto& r : redactionRules()) {
    re2::StringPiece m[2];
    const int groups = r.re.NumberOfCapturingGroups() > 0 ? 2 : 1;
    std::size_t next = 0;
    while (next < reading.size() && r.re.Match(all, next, reading.size(), RE2::UNANCHORED, m, groups)) {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - reading.data());
      const std::size_t end = start + m[0].size();
      const re2::StringPiece gone = groups == 2 ? m[1] : m[0];
      const std::size_t from = static_cast<std::size_t>(gone.data() - reading.data());
      if (!gone.empty()) {
        std::fill(f.secret.begin() + static_cast<std::ptrdiff_t>(place(from)),
                  f.secret.begin() + static_cast<std::ptrdiff_t>(place(from + gone.size() - 1) + 1), true);
      }
      if (r.bearer) f.bearerWords.emplace_back(place(start), place(from));
      // A token may itself be the word of another bearer credential
      // ("Bearer Bearer x"): the search goes on where the token began. Every
      // other rule's text that goes runs to its match's end (or, for a URL,
      // cannot hold another scheme), so the search goes on after the match.
      next = r.bearer ? from : end;
      if (next <= start) next = start + 1;
    }
  }
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  const std::string in = blankSpaceControls(text);
  std::string clean = base::StripControlBytes(in);
  findings f{std::vector<bool>(in.size(), false), {}};
  // Where each byte of the cleaned text is in in; none when nothing went.
  std::vector<std::size_t> kept;
  const bool controls = clean.size() != in.size();
  if (!controls) {
    findSecrets(clean, nullptr, f);
  } else {
    clean = base::StripControlBytes(in, &kept);
    findSecrets(clean, &kept, f);
    // Read once more with each control byte a blank: a control byte between
    // a word and a secret would otherwise join them into one word that no
    // rule sees ("x\x01Bearer t"). One inside a secret must not hide it
    // either, which the cleaned reading sees to.
    std::string blanked(in.size(), ' ');
    for (std::size_t p : kept) blanked[p] = in[p];
    findSecrets(blanked, nullptr, f);
    std::sort(f.bearerWords.begin(), f.bearerWords.end());
  }
  auto place = [&](std::size_t k) { return controls ? kept[k] : k; };
  // The cleaned text, what goes replaced.
  std::string out;
  out.reserve(clean.size());
  std::size_t nextWord = 0;
  for (std::size_t k = 0; k < clean.size();) {
    const std::size_t p = place(k);
    if (f.secret[p]) {
      out += kRedacted;
      while (k < clean.size() && f.secret[place(k)]) ++k;
      continue;
    }
    while (nextWord < f.bearerWords.size() && f.bearerWords[nextWord].first < p) ++nextWord;
    if (nextWord < f.bearerWords.size() && f.bearerWords[nextWord].first == p) {
      auto [wordStart, wordEnd] = f.bearerWords[nextWord];
      if (std::find(f.secret.begin() + static_cast<std::ptrdiff_t>(wordStart),
                    f.secret.begin() + static_cast<std::ptrdiff_t>(wordEnd), true) ==
          f.secret.begin() + static_cast<std::ptrdiff_t>(wordEnd)) {
        out += "Bearer ";
        while (k < clean.size() && place(k) < wordEnd) ++k;
        continue;
      }
    }
    out += clean[k++];
  }
  return out;
}

std::string narrationSummary(std::string_view text) {
  std::string folded = base::TrimSpace(collapseWhitespace(text));
  if (folded.empty()) return "";
  for (auto prefix : kNarrationSkipPrefixes) {
    if (base::HasPrefix(folded, prefix)) return "";
  }
  return truncateChars(redactSecrets(folded), kNarrationMax);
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
