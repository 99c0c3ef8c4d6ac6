// The static site over real sockets: the file tree under /static/, the page fallback,
// conditional and range requests, listings, and requests that try to leave ./static.
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace routegate::test {
namespace {

namespace fs = std::filesystem;

// Set on chosen entries by setTime with zero nanoseconds, because an HTTP date has whole seconds
// only. The strings below must stay in step with it: lastModified is the same instant, dayBefore
// is 86400 seconds earlier and secondLater is one second on, so conditional requests can be tried
// on both sides of the file's time.
constexpr std::time_t fileTime = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string dayBefore = "Mon, 13 Nov 2023 22:13:20 GMT";
const std::string secondLater = "Tue, 14 Nov 2023 22:13:21 GMT";
const std::string workSecret = "WORKDIR-SECRET-7f3a";
const std::string parentSecret = "PARENT-SECRET-91c2";
const std::string indexHtml = "<!doctype html>\n<title>routegate</title>\n";
constexpr std::string_view listingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

// Exactly 1000 bytes, which the range rows rely on. The repeated line is 11 bytes, so the loop
// stops after 90 of them at 990, resize adds nine slashes up to 999, and the newline makes 1000.
std::string appJs() {
  std::string s;
  while (s.size() < 990)
    s += "let a = 1;\n";
  s.resize(999, '/');
  s += '\n';
  return s;
}

// 8 MiB of pseudo-random bytes. The fixed seed makes every call return the same content, so a test
// can rebuild what SetUpTestSuite wrote instead of reading it back. The size is a multiple of 8,
// so the last memcpy ends exactly at the end of the string.
std::string bigFile() {
  std::mt19937_64 gen(42);
  std::string s(8 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void setTime(const fs::path& p, std::time_t t) {
  // Access time first, then modification time, which is the one behind Last-Modified.
  timespec ts[2] = {{t, 0}, {t, 0}};
  // A failed ASSERT returns from this helper only, so the caller carries on with the next path.
  // With AT_SYMLINK_NOFOLLOW a link would be stamped itself, not its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// One service over a fixture tree shared by the tests of this file. The working directory sits
// inside a directory of its own, so that both it and its parent hold a secret.
class StaticSite : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite. The order matters: the whole tree is written
  // first, then times are set, then the top directory is opened up, and only then does the service
  // start on it.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/routegate-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    outer_ = new fs::path(tmpl);
    fs::path work = *outer_ / "work";
    fs::path st = work / "static";
    // The two secrets differ, so a failing check tells whether a request climbed one level above
    // ./static or two.
    writeFile(*outer_ / "secret.txt", parentSecret);
    writeFile(work / "secret.txt", workSecret);
    writeFile(st / "index.html", indexHtml);
    writeFile(st / "app.js", appJs());
    writeFile(st / "css" / "site.css", "body{}\n");
    writeFile(st / ".hidden", "hidden\n");
    writeFile(st / "data.JSON", "{}");
    writeFile(st / "README", "plain words\n");
    // Every byte value once, NUL included, so that /static/blob cannot pass for text and is
    // expected as application/octet-stream with length 256.
    std::string blob;
    for (int i = 0; i < 256; ++i)
      blob.push_back(static_cast<char>(i));
    writeFile(st / "blob", blob);
    writeFile(st / "empty", "");
    writeFile(st / "big.bin", bigFile());
    // PermissionDenied expects 403 for this file, both under /static/ and through the page
    // fallback.
    writeFile(st / "locked.txt", "locked\n", 0);
    // The names under list each need different care in a listing: the space of "a dir" becomes
    // %20, "c:d" needs a leading "./" or its colon would read as a URL scheme, and "x&y" needs
    // &amp; in the visible text.
    writeFile(st / "list" / "b", "b");
    writeFile(st / "list" / "c:d", "c");
    writeFile(st / "list" / "x&y", "x");
    fs::create_directories(st / "list" / "a dir");
    fs::create_directories(st / "sub");
    // An unescaped "?" in a redirect to this directory would start a query, so the Location has to
    // spell it %3F.
    fs::create_directories(st / "q?dir");
    fs::create_directories(st / "w:x");
    // A link the deployment put inside ./static, pointing at ./static itself: followed when
    // named, but ".." after it must never reach what lies above ./static.
    fs::create_directory_symlink("..", st / "sub" / "up");
    // Must follow all the writes: creating site.css changes the modification time of css itself,
    // and the listing rows expect css to carry fileTime.
    for (auto p : {"app.js", "empty", "index.html", "css/site.css", "css"})
      setTime(st / p, fileTime);
    // As root the service runs as "nobody", for whom the tree must be reachable.
    fs::permissions(*outer_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ServiceOptions o;
    o.workDir = work;
    // Root can open a file whatever its mode bits say, so locked.txt gives 403 only if the service
    // runs as another user.
    o.unprivileged = true;
    service_ = new Service(std::move(o));
  }
  // The service goes first, while its working directory still exists, and the path object last,
  // since remove_all still reads it.
  static void TearDownTestSuite() {
    delete service_;
    fs::remove_all(*outer_);
    delete outer_;
  }

  // Sends one request to the shared service and gives back its reply, or nullopt when there is
  // none. The last argument marks HEAD, whose reply may announce a Content-Length without any body
  // following, so the length alone cannot tell the reader where the reply ends.
  static std::optional<Reply>
  send(const std::string& method, const std::string& target,
       const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return exchange(service_->port(), makeRequest(method, target, fields), method == "HEAD");
  }

  // Static because googletest builds a new fixture object for each test, while the service and the
  // tree must outlive them all.
  static Service* service_;
  static fs::path* outer_;
};
Service* StaticSite::service_ = nullptr;
fs::path* StaticSite::outer_ = nullptr;

using Expect = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Row {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  int status;
  Expect expect; // nullopt: the field must be absent
  // nullopt leaves the body unchecked, whereas "" demands an empty one.
  std::optional<std::string> body;
};

const std::string notFound = "404 page not found\n";
const std::string plain = "text/plain; charset=utf-8";
const std::string html = "text/html; charset=utf-8";

// Builds the exact page expected for a directory: the fixed head, one line per entry in the order
// given, then the closing tag. Callers pass entries already escaped and sorted, as the comparison
// is byte for byte.
std::string listing(std::initializer_list<std::string_view> lines) {
  std::string s(listingHead);
  for (auto l : lines)
    s.append(l).append("\n");
  return s + "</pre>\n";
}

void checkRow(const Row& row, const std::optional<Reply>& r) {
  std::string what = row.method + " " + row.target;
  for (const auto& [k, v] : row.fields)
    what += " [" + k + ": " + v + "]";
  // Leaves the helper when there is no reply, since everything below dereferences r. The test
  // itself goes on with the next row.
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, row.status) << what;
  for (const auto& [name, value] : row.expect) {
    auto got = r->field(name);
    if (!value) {
      // The message is evaluated only when the check fails, which is when got holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(got) << what << ": " << name << " = " << *got;
    } else {
      EXPECT_EQ(got, value) << what << ": " << name;
    }
    // A field sent twice fails here even if the value compared above was right.
    EXPECT_LE(r->count(name), 1) << what << ": " << name;
  }
  if (row.body) {
    EXPECT_EQ(r->body, *row.body) << what;
  }
  EXPECT_TRUE(r->complete) << what;
}

// Each GET row, sent again as HEAD, gets the same status and fields and no body.
void checkHead(const Row& row, const std::optional<Reply>& get, const std::optional<Reply>& head) {
  std::string what = "HEAD " + row.target;
  ASSERT_TRUE(get && head) << what;
  EXPECT_EQ(head->status, get->status) << what;
  EXPECT_EQ(head->body, "") << what;
  // Reduces a reply to comparable fields: names in lower case, and without the parts that may
  // rightly differ between two requests.
  auto fields = [](const Reply& r) {
    std::map<std::string, std::string> m;
    // Copies each pair, so that the name and value can be rewritten without touching the reply.
    for (auto [k, v] : r.fields) {
      for (char& c : k)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The clock may tick between the GET and the HEAD.
      if (k == "date") continue;
      // Each multipart reply has a fresh boundary, so only the kind of type is compared.
      if (k == "content-type" && v.starts_with("multipart/")) v = "multipart/";
      m[k] = v;
    }
    return m;
  };
  EXPECT_EQ(fields(*head), fields(*get)) << what;
}

// Sends the rows in order, and a GET row costs two exchanges, the second as HEAD. The callable
// gets all three arguments because default arguments are lost when send is passed as a function
// pointer.
void runTable(const std::vector<Row>& rows, auto sendFn) {
  for (const auto& row : rows) {
    auto r = sendFn(row.method, row.target, row.fields);
    checkRow(row, r);
    if (row.method == "GET") checkHead(row, r, sendFn("HEAD", row.target, row.fields));
  }
}

TEST_F(StaticSite, FilesRedirectsAndListings) {
  const std::string js = appJs();
  const std::string jsLen = std::to_string(js.size());
  const Expect jsFields = {{"Content-Type", "text/javascript; charset=utf-8"},
                           {"Content-Length", "1000"},
                           {"Accept-Ranges", "bytes"},
                           {"Last-Modified", lastModified}};
  // Redirects are expected to carry no type and no date of their own; the lambda below copies this
  // list and adds the Location of the row.
  const Expect redirectFields = {{"Content-Type", std::nullopt}, {"Last-Modified", std::nullopt}};
  auto redirect = [&](std::string location) {
    Expect e = redirectFields;
    e.emplace_back("Location", std::move(location));
    return e;
  };
  const Expect errorFields = {{"Content-Type", plain},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Last-Modified", std::nullopt},
                              {"Accept-Ranges", std::nullopt}};
  const std::string cssListing = listing({"<a href=\"site.css\">site.css</a>"});
  // The date here is that of the css directory, not of a file in it. The list and sub directories
  // are never stamped, so their rows leave Last-Modified out.
  const Expect listingFields = {{"Content-Type", html}, {"Last-Modified", lastModified}};
  // Locations are relative: "css/" seen from /static/css leads to /static/css/, and "../app.js"
  // seen from /static/app.js/ leads back to the file. Queries are kept. The page fallback differs
  // from the tree in places: /app.js/ is served where /static/app.js/ redirects, and an escaped
  // ".." element gives 400 where the tree gives 404. Escapes are decoded in a file name, as in
  // %61pp.js, but /%73tatic/ does not count as the /static/ prefix. POST and DELETE get the file
  // just as GET does.
  const std::vector<Row> rows = {
      {"GET",
       "/",
       {},
       200,
       {{"Content-Type", html},
        {"Last-Modified", lastModified},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", std::to_string(indexHtml.size())}},
       indexHtml},
      {"GET", "/index.html?x=1", {}, 301, redirect("./?x=1"), ""},
      {"GET", "/static/index.html", {}, 301, redirect("./"), ""},
      {"GET", "/static/css/index.html", {}, 301, redirect("./"), ""},
      {"GET", "/static/", {}, 200, {{"Content-Type", html}}, indexHtml},
      {"GET", "/static/css", {}, 301, redirect("css/"), ""},
      {"GET", "/static/css?v=2&w", {}, 301, redirect("css/?v=2&w"), ""},
      {"GET", "/css", {}, 301, redirect("css/"), ""},
      // Targets are escaped references that lead back to the same name.
      {"GET", "/static/q%3Fdir", {}, 301, redirect("q%3Fdir/"), ""},
      {"GET", "/static/w:x", {}, 301, redirect("./w:x/"), ""},
      {"GET", "/static/list/c:d/", {}, 301, redirect("../c:d"), ""},
      {"GET", "/css/", {}, 200, listingFields, cssListing},
      {"GET", "/static/css/", {}, 200, listingFields, cssListing},
      {"GET", "/static/app.js/", {}, 301, redirect("../app.js"), ""},
      {"GET", "/static/app.js/?q", {}, 301, redirect("../app.js?q"), ""},
      {"GET", "/app.js/", {}, 200, jsFields, js},
      {"GET", "/static/app.js", {}, 200, jsFields, js},
      {"GET", "/app.js", {}, 200, jsFields, js},
      {"GET", "/static/%61pp.js", {}, 200, jsFields, js},
      {"GET", "/static/app.js/more", {}, 404, errorFields, notFound},
      {"GET", "/app.js/more", {}, 404, errorFields, notFound},
      {"GET", "/nope", {}, 404, errorFields, notFound},
      {"GET", "/static/nope/", {}, 404, errorFields, notFound},
      {"GET", "/%2e%2e/secret", {}, 400, errorFields, "invalid URL path\n"},
      {"GET", "/a/..%5Cb", {}, 400, errorFields, "invalid URL path\n"},
      {"GET", "/a..b/c", {}, 404, errorFields, notFound}, // ".." inside an element is a name
      {"GET", "/static/%2e%2e/secret", {}, 404, errorFields, notFound},
      {"GET", "/%73tatic/app.js", {}, 404, errorFields, notFound},
      {"POST", "/static/app.js", {}, 200, jsFields, js},
      {"DELETE", "/app.js", {}, 200, jsFields, js},
      {"GET",
       "/static/list/",
       {},
       200,
       {{"Content-Type", html}},
       listing({"<a href=\"a%20dir/\">a dir/</a>", "<a href=\"b\">b</a>",
                "<a href=\"./c:d\">c:d</a>", "<a href=\"x&y\">x&amp;y</a>"})},
      {"GET",
       "/static/sub/",
       {},
       200,
       {{"Content-Type", html}},
       listing({"<a href=\"up\">up</a>"})},
      {"GET",
       "/static/sub/up/css/site.css",
       {},
       200,
       {{"Content-Type", "text/css; charset=utf-8"}},
       "body{}\n"},
      {"GET", "/static/.hidden", {}, 200, {{"Content-Type", plain}}, "hidden\n"},
      {"GET", "/.hidden", {}, 200, {{"Content-Type", plain}}, "hidden\n"},
      {"GET", "/static/data.JSON", {}, 200, {{"Content-Type", "application/json"}}, "{}"},
      {"GET", "/static/README", {}, 200, {{"Content-Type", plain}}, "plain words\n"},
      {"GET",
       "/static/blob",
       {},
       200,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "256"}},
       std::nullopt},
      {"GET", "/static/empty", {}, 200, {{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}, ""},
  };
  runTable(rows, send);
}

TEST_F(StaticSite, ConditionalAndRangeRequests) {
  const std::string js = appJs();
  const std::string app = "/static/app.js";
  const Expect rangeError = {{"Content-Type", plain},
                             {"Last-Modified", std::nullopt},
                             {"Content-Range", std::nullopt},
                             {"Accept-Ranges", std::nullopt}};
  const Expect notModified = {{"Last-Modified", lastModified},
                              {"Content-Type", std::nullopt},
                              {"Content-Length", std::nullopt},
                              {"Accept-Ranges", std::nullopt}};
  // The full file with no Content-Range, expected when a range is ignored or a precondition lets
  // the request through.
  const Expect whole = {
      {"Content-Length", "1000"}, {"Content-Range", std::nullopt}, {"Accept-Ranges", "bytes"}};
  // Takes the length apart from the Content-Range, so the two are checked independently: "bytes
  // 950-999/1000" goes with "50", both ends being included.
  auto part = [](std::string cr, std::string len) {
    return Expect{{"Content-Range", cr},
                  {"Content-Length", len},
                  {"Accept-Ranges", "bytes"},
                  {"Content-Type", "text/javascript; charset=utf-8"},
                  {"Last-Modified", lastModified}};
  };
  // An end past the file is clipped, so 950-5000 yields 50 bytes. Asking for 0-999 twice would
  // send 2000 bytes of a 1000-byte file, so the whole file comes instead. If-None-Match wins over
  // If-Modified-Since: an unmatched tag gives 200 though the date alone would give 304. If-Range
  // needs the exact date, so even an older one gives the whole file. Listings heed only
  // If-Modified-Since; "*" and Range leave them at 200.
  const std::vector<Row> rows = {
      {"GET",
       app,
       {{"Range", "bytes=0-99"}},
       206,
       part("bytes 0-99/1000", "100"),
       js.substr(0, 100)},
      {"GET",
       app,
       {{"Range", "bytes=-100"}},
       206,
       part("bytes 900-999/1000", "100"),
       js.substr(900)},
      {"GET",
       app,
       {{"Range", "bytes=900-"}},
       206,
       part("bytes 900-999/1000", "100"),
       js.substr(900)},
      {"GET",
       app,
       {{"Range", "bytes=950-5000"}},
       206,
       part("bytes 950-999/1000", "50"),
       js.substr(950)},
      {"GET",
       "/app.js",
       {{"Range", "bytes=1-2"}},
       206,
       part("bytes 1-2/1000", "2"),
       js.substr(1, 2)},
      {"POST", app, {{"Range", "bytes=1-2"}}, 206, part("bytes 1-2/1000", "2"), js.substr(1, 2)},
      {"GET",
       app,
       {{"Range", "bytes=1000-"}},
       416,
       {{"Content-Range", "bytes */1000"},
        {"Content-Type", plain},
        {"Last-Modified", std::nullopt}},
       "invalid range: failed to overlap\n"},
      {"GET", "/static/empty", {{"Range", "bytes=1000-"}}, 200, {{"Content-Length", "0"}}, ""},
      {"GET", app, {{"Range", "bytes=0-999,0-999"}}, 200, whole, js},
      {"GET", app, {{"Range", "bytes=items"}}, 416, rangeError, "invalid range\n"},
      {"GET", app, {{"Range", "items=0-1"}}, 416, rangeError, "invalid range\n"},
      {"GET", app, {{"Range", "bytes=5-2"}}, 416, rangeError, "invalid range\n"},
      {"GET", app, {{"Range", "bytes=abc"}}, 416, rangeError, "invalid range\n"},
      {"GET", app, {{"If-Modified-Since", lastModified}}, 304, notModified, ""},
      {"GET", app, {{"If-Modified-Since", secondLater}}, 304, notModified, ""},
      {"GET", app, {{"If-Modified-Since", dayBefore}}, 200, whole, js},
      {"POST", app, {{"If-Modified-Since", lastModified}}, 200, whole, js},
      {"GET", app, {{"If-None-Match", "*"}}, 304, notModified, ""},
      {"POST", app, {{"If-None-Match", "*"}}, 412, {{"Last-Modified", lastModified}}, ""},
      {"GET",
       app,
       {{"If-None-Match", "\"t\""}, {"If-Modified-Since", lastModified}},
       200,
       whole,
       js},
      {"GET", app, {{"If-Match", "\"t\""}}, 412, {{"Last-Modified", lastModified}}, ""},
      {"GET", app, {{"If-Match", "*"}}, 200, whole, js},
      {"GET",
       app,
       {{"If-Unmodified-Since", dayBefore}},
       412,
       {{"Last-Modified", lastModified}},
       ""},
      {"GET", app, {{"If-Unmodified-Since", lastModified}}, 200, whole, js},
      {"GET", app, {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}}, 200, whole, js},
      {"GET",
       app,
       {{"Range", "bytes=0-1"}, {"If-Range", lastModified}},
       206,
       part("bytes 0-1/1000", "2"),
       js.substr(0, 2)},
      {"GET", app, {{"Range", "bytes=0-1"}, {"If-Range", dayBefore}}, 200, whole, js},
      {"GET",
       "/static/css/",
       {{"If-Modified-Since", lastModified}},
       304,
       {{"Last-Modified", std::nullopt}, {"Content-Type", std::nullopt}},
       ""},
      {"GET",
       "/css/",
       {{"If-Modified-Since", secondLater}},
       304,
       {{"Last-Modified", std::nullopt}},
       ""},
      {"GET",
       "/static/css/",
       {{"If-Modified-Since", dayBefore}},
       200,
       {{"Last-Modified", lastModified}},
       std::nullopt},
      {"GET",
       "/static/css/",
       {{"If-None-Match", "*"}},
       200,
       {{"Last-Modified", lastModified}},
       std::nullopt},
      {"GET",
       "/static/css/",
       {{"Range", "bytes=0-1"}},
       200,
       {{"Content-Range", std::nullopt}},
       std::nullopt},
  };
  runTable(rows, send);
}

TEST_F(StaticSite, MultipartByteranges) {
  const std::string js = appJs();
  // Out of order and overlapping on purpose. The three ranges add up to 22 bytes, well under the
  // file's 1000, so they are not replaced by the whole file.
  auto r = send("GET", "/static/app.js", {{"Range", "bytes=10-19,0-1,5-14"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 206);
  std::string ct = r->field("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ct.starts_with(prefix)) << ct;
  std::string boundary = ct.substr(prefix.size());
  // 60 hex digits, that is 30 bytes; the next check allows lower case only.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The length has to cover delimiters and part headers too, not just the 22 bytes of file data.
  EXPECT_EQ(r->field("Content-Length"), std::to_string(r->body.size()));
  EXPECT_FALSE(r->chunked);

  // Parts in request order, each with its Content-Range and the file's type, overlaps kept.
  const std::string delim = "--" + boundary;
  std::string_view body = r->body;
  ASSERT_TRUE(body.ends_with("\r\n" + delim + "--\r\n"));
  // Drops the closing delimiter: the CR LF before it, the two dashes and the CR LF after it are
  // the 6 bytes beyond delim. What remains ends with the data of the last part.
  body.remove_suffix(delim.size() + 6);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  ASSERT_TRUE(body.starts_with(delim + "\r\n"));
  // At the top of each round pos stands on a delimiter. The part begins after that delimiter and
  // its CR LF and runs to the CR LF before the next one; pos then skips those two bytes to land on
  // the next delimiter. When none is left, the part takes the rest and npos ends the loop.
  while (pos != std::string_view::npos) {
    std::size_t start = pos + delim.size() + 2;
    std::size_t next = body.find("\r\n" + delim + "\r\n", start);
    parts.emplace_back(
        body.substr(start, next == std::string_view::npos ? body.npos : next - start));
    pos = next == std::string_view::npos ? next : next + 2;
  }
  const std::pair<std::string, std::string> want[] = {
      {"bytes 10-19/1000", js.substr(10, 10)},
      {"bytes 0-1/1000", js.substr(0, 2)},
      {"bytes 5-14/1000", js.substr(5, 10)},
  };
  // Has to be an ASSERT, because the loop below indexes three parts.
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The first blank line ends the part's headers; its four bytes are skipped to reach the data.
    std::size_t end = parts[i].find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = parts[i].substr(0, end);
    EXPECT_NE(head.find("Content-Range: " + want[i].first), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos) << head;
    EXPECT_EQ(parts[i].substr(end + 4), want[i].second);
  }

  // Two ranges again, as a single one would come back as a plain 206 without a boundary.
  auto again = send("GET", "/static/app.js", {{"Range", "bytes=0-0,2-2"}});
  ASSERT_TRUE(again);
  EXPECT_NE(again->field("Content-Type"), r->field("Content-Type")); // a fresh boundary
}

TEST_F(StaticSite, LargeFileStreamsWhole) {
  const std::string big = bigFile();
  RawClient c(service_->port());
  // Two requests on one connection: the first body must end exactly at its length.
  ASSERT_TRUE(c.send(makeRequest("GET", "/static/big.bin") +
                     makeRequest("GET", "/static/big.bin", {{"Range", "bytes=1000000-5000000"}})));
  // Replies are read in the order the requests were sent. If the first body were too long or too
  // short, the second reply would not begin where this read stops.
  auto whole = c.readReply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->field("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(std::hash<std::string>{}(whole->body), std::hash<std::string>{}(big));
  // Compared as a bool, so that a mismatch does not print two 8 MiB strings; the hashes above give
  // a short message instead.
  EXPECT_TRUE(whole->body == big);
  auto part = c.readReply();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of the range count: 5000000 - 1000000 + 1 = 4000001 bytes.
  EXPECT_TRUE(part->body == big.substr(1000000, 4000001));
}

TEST_F(StaticSite, PermissionDenied) {
  // The same file by both routes: the refusal must not turn into a 404 or a page on either.
  for (auto target : {"/static/locked.txt", "/locked.txt"}) {
    auto r = send("GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << target;
    EXPECT_EQ(r->body, "403 Forbidden\n") << target;
  }
}

TEST_F(StaticSite, NothingOutsideTheRootIsServed) {
  // Spellings of "..", of separators and of NUL, each appended to both prefixes. "%00" is plain
  // text here, decoded only by the server, and "%252e" decodes once to "%2e", not to a dot. The
  // sub/up entries go through the link: up resolves to ./static, so one ".." after it would mean
  // the working directory and two its parent, each holding a secret.txt.
  const std::string hostile[] = {
      "../secret.txt",
      "%2e%2e/secret.txt",
      "%2E%2E/secret.txt",
      "%2e%2e/%2e%2e/secret.txt",
      ".%2e/secret.txt",
      "%2e./secret.txt",
      "%2e%2e%2fsecret.txt",
      "..%2fsecret.txt",
      "%2e%2e%2f%2e%2e%2fsecret.txt",
      "%2f..%2f..%2fsecret.txt",
      "..%5csecret.txt",
      "%2e%2e%5csecret.txt",
      "%5c..%5c..%5csecret.txt",
      "..\\secret.txt",
      "%00",
      "%00/secret.txt",
      "app.js%00/%2e%2e/%2e%2e/secret.txt",
      "secret.txt%00.js",
      "//secret.txt",
      "%2f%2fsecret.txt",
      "%2fetc%2fpasswd",
      "%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "css/%2e%2e/%2e%2e/secret.txt",
      "sub/up/%2e%2e/secret.txt",
      "sub/up/%2e%2e/%2e%2e/secret.txt",
      "sub/up%2f%2e%2e%2fsecret.txt",
      "sub/up/up/%2e%2e/%2e%2e/%2e%2e/secret.txt",
      "sub/up/%2e%2e%5c%2e%2e%5csecret.txt",
      "sub/up/%2e%2e/",
      "sub/up/%2e%2e/%2e%2e/",
      "%252e%252e/secret.txt",
      "%c0%ae%c0%ae/secret.txt",
      "%2e%2e",
      "%2e%2e/",
      ".%2e",
  };
  for (const auto& h : hostile) {
    for (const std::string prefix : {"/static/", "/"}) {
      for (const std::string method : {"GET", "POST"}) {
        std::string target = prefix + h;
        // Written out by hand so that the target goes on the wire exactly as listed. The second
        // range, "0-", asks for everything, so a file served from outside would show its full
        // secret and not just its first six bytes.
        auto r =
            exchange(service_->port(),
                     method + " " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-5,0-\r\n\r\n");
        if (!r) continue; // a request the server refuses to parse and closes on is fine
        // Searches the raw reply, so that header fields are covered as well as the body.
        EXPECT_EQ(r->raw.find(workSecret), std::string::npos) << target;
        EXPECT_EQ(r->raw.find(parentSecret), std::string::npos) << target;
        // Text that /etc/passwd normally holds, for the targets that name that file.
        EXPECT_EQ(r->raw.find("root:"), std::string::npos) << target;
        // Redirects may name the file; a listing of a directory above ./static would too.
        if (r->status == 200) {
          EXPECT_EQ(r->body.find("secret.txt"), std::string::npos) << target;
        }
      }
    }
  }
  // Missing replies are skipped above, so a service that died midway would otherwise let the
  // remaining targets pass unnoticed.
  EXPECT_TRUE(service_->running());
}

// Uses services of its own, since the shared tree has an index.html.
TEST(StaticSiteMissing, NoIndexAndNoRoot) {
  {
    ServiceOptions o;
    // A static directory without index.html: "/" has no page to show and gives 404, while /static/
    // falls back to a listing of its one file.
    o.files = {{"static/app.js", "x"}};
    Service s(std::move(o));
    auto root = exchange(s.port(), makeRequest("GET", "/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 404);
    EXPECT_EQ(root->body, "404 page not found\n");
    auto tree = exchange(s.port(), makeRequest("GET", "/static/"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->status, 200);
    EXPECT_EQ(tree->body, listing({"<a href=\"app.js\">app.js</a>"}));
  }
  // Started after the block has destroyed the first service, and with default options, so there
  // are no static files at all. Even /static/ is then a 404 and not an empty listing.
  Service s;
  for (auto target : {"/", "/static/", "/index.html/x", "/app.js"}) {
    auto r = exchange(s.port(), makeRequest("GET", target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << target;
  }
}

} // namespace
} // namespace routegate::test
