// The two requests, over libcurl. Each call runs on its caller's thread with
// its own easy handle; the handle, the header list and the received body are
// released on every way out, and the request texts that hold the password or
// the token are wiped once sent. Nothing here logs: the only output is the
// returned value.
//
// A transfer counts as a transport failure only when it ended before the
// response's header block was complete; a fault while the body arrives
// leaves an answer with a short body, which the decoding rules then judge
// like any other body.
#include "account/account.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>

#ifndef KIVRO_ACCOUNT_URL
#error "KIVRO_ACCOUNT_URL must be defined by the build"
#endif
#ifndef KIVRO_ACCOUNT_CA_FILE
#error "KIVRO_ACCOUNT_CA_FILE must be defined by the build"
#endif

namespace account {
namespace {

// Answers are a few hundred bytes. Past this the rest is not read, the way a
// reader stops after the first JSON value; the transfer ends there.
constexpr size_t kMaxBody = 1 << 20;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

// Overwrites a string that held a secret before its memory is given back.
class Wipe {
 public:
  explicit Wipe(std::string& s) : s_(s) {}
  ~Wipe() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& s_;
};

// curl's texts start with a capital ("Couldn't connect to server"); ours are
// lower-case. Acronyms such as "SSL" stay as they are.
std::string CurlText(CURLcode rc) {
  std::string text = curl_easy_strerror(rc);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Status GlobalInit() {
  // curl_global_init itself is not thread-safe; a function-local static runs
  // it exactly once whichever thread asks first.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return base::Fail("curl_global_init: " + CurlText(rc));
  return {};
}

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool headersDone = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx block is not the answer.
    if (status >= 200) t->headersDone = true;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = kMaxBody - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    return 0;  // ends the transfer; what arrived is the body
  }
  t->body.append(data, n);
  return n;
}

base::Result<Url> BuildUrl(const Settings& settings, std::string_view path) {
  Url url(curl_url());
  if (!url) return base::Fail("curl_url: out of memory");
  std::string full = settings.baseUrl + std::string(path);
  if (curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) {
    return base::Fail("malformed account service address");
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return base::Fail("malformed account service address");
  }
  bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  // The password and the token travel only over TLS.
  if (!https) return base::Fail("account service address is not https");
  return url;
}

// One request: the cookie (GET) or the JSON body (POST) is the only thing
// that differs between the two.
struct Request {
  std::string_view path;
  const std::string* body = nullptr;    // POST with this body when set
  const std::string* cookie = nullptr;  // "name=value" for the Cookie header
  std::stop_token stop;                 // a request under way ends early when this is set
};

// Called by curl several times a second during a transfer; non-zero aborts it.
int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

// The body of the answer that arrived, whatever its status: both records are
// judged by their body alone.
base::Result<std::string> Send(const Settings& settings, const Request& request) {
  if (auto s = GlobalInit(); !s) return base::Fail(s.error());
  auto url = BuildUrl(settings, request.path);
  if (!url) return base::Fail(url.error());
  Easy easy(curl_easy_init());
  if (!easy) return base::Fail("curl_easy_init: out of memory");
  CURL* h = easy.get();

  Transfer transfer;
  transfer.handle = h;
  HeaderList headers;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_CURLU, url->get());
  // Timers without SIGALRM: the caller may be any thread of a program.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, settings.requestTimeoutMs);
  if (!settings.caFile.empty()) {
    // Development builds trust their own CA instead of the system's roots.
    set(CURLOPT_CAINFO, settings.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &transfer);
  if (request.body != nullptr) {
    // "Expect:" with no value keeps curl from adding "Expect: 100-continue"
    // to large bodies; it adds no header of its own.
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* next = curl_slist_append(headers.get(), line);
      if (next == nullptr) return base::Fail("curl_slist_append: out of memory");
      headers.release();
      headers.reset(next);
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (request.cookie != nullptr) set(CURLOPT_COOKIE, request.cookie->c_str());
  if (request.stop.stop_possible()) {
    set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    set(CURLOPT_XFERINFODATA, &request.stop);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (rc != CURLE_OK) return base::Fail("curl_easy_setopt: " + CurlText(rc));

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !transfer.headersDone) return base::Fail(CurlText(rc));
  return std::move(transfer.body);
}

}  // namespace

Settings DefaultSettings() {
  Settings settings;
  settings.baseUrl = KIVRO_ACCOUNT_URL;
  settings.caFile = KIVRO_ACCOUNT_CA_FILE;
  return settings;
}

base::Result<LoginResponse> Login(const Settings& settings, std::string_view username, std::string_view password,
                                  std::stop_token stop) {
  std::string body = LoginBody(username, password);
  Wipe wipe(body);
  auto response = Send(settings, {.path = "/api/login", .body = &body, .stop = std::move(stop)});
  if (!response) return base::Fail(base::Wrap("login request", response.error()));
  return DecodeLoginResponse(*response);
}

base::Result<VPNKeysResponse> fetchVPNKeys(const Settings& settings, std::string_view token) {
  std::string cookie = SessionCookie(token);
  Wipe wipe(cookie);
  auto response = Send(settings, {.path = "/api/vpn/keys", .cookie = &cookie});
  if (!response) return base::Fail(base::Wrap("key request", response.error()));
  return DecodeVPNKeysResponse(*response);
}

}  // namespace account
