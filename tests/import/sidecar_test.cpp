// XMP sidecars: the text scan, finding and reading the file, the proposal rules and the two writes.
#include "import/sidecar.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "support/errors.h"
#include "support/project_store.h"
#include "support/temp_dir.h"

namespace sidecar_test {

using namespace halvesta;
using namespace halvesta::import;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of the statement, so the bytes can be read back at
// once. An existing file is replaced, and the view's length lets NUL bytes through.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Puts the attributes into one self-closing rdf:Description, the usual place for them in a
// sidecar. A space precedes them, so the first name does not touch the text before it.
std::string desc(std::string_view attrs) {
  return "<x:xmpmeta><rdf:RDF><rdf:Description rdf:about=\"\" " + std::string(attrs) + "/></rdf:RDF></x:xmpmeta>";
}

// The parser works on text and not on an XML tree, so these cases pin which spellings count as a
// value and what happens when several values are found.
TEST(ParseXmp, ReadsRatingPickAndLabelByTheTextRules) {
  struct Case {
    const char* name;
    std::string text;
    // Empty both when nothing usable was found and when two usable ratings differ; the next field
    // tells these apart.
    std::optional<std::int64_t> rating;
    bool ambiguous;
    // Three states: empty when the sidecar gives no usable pick, false for 0, true for 1.
    std::optional<bool> pick;
    std::optional<std::int64_t> label;
  };
  // Values are filtered before they are compared: -1 and 7 are both out of range, so they give no
  // rating and no ambiguity, while +3 and 03 are both 3 and agree. Text in an XML comment counts
  // too, so a 2 there against a 4 in the description is ambiguous. An unusable crs:Pick of -1 does
  // not hide a usable xmp:Pick. A label of 0 is a value, not an absence.
  const Case cases[] = {
      {"attribute", desc(R"(xmp:Rating="4")"), 4, false, {}, {}},
      {"element with spaces", "<xmp:Rating>  5 </xmp:Rating>", 5, false, {}, {}},
      {"element with attributes", "<xmp:Rating a=\"b\">2</xmp:Rating>", 2, false, {}, {}},
      {"plus sign and leading zero", desc(R"(xmp:Rating="+3" crs:Rating="03")"), 3, false, {}, {}},
      {"same value twice", desc(R"(xmp:Rating="4" crs:Rating="4" MicrosoftPhoto:Rating="4")"), 4, false, {}, {}},
      {"attribute and element differ", desc(R"(xmp:Rating="4")") + "<xmp:Rating>3</xmp:Rating>", {}, true, {}, {}},
      {"comment beside description", "<!-- xmp:Rating=\"2\" -->" + desc(R"(xmp:Rating="4")"), {}, true, {}, {}},
      {"out of range", desc(R"(xmp:Rating="-1" crs:Rating="7")"), {}, false, {}, {}},
      {"decimal", desc(R"(xmp:Rating="3.0")"), {}, false, {}, {}},
      {"single quotes", desc("xmp:Rating='3'"), {}, false, {}, {}},
      {"spaces around equals", desc(R"(xmp:Rating = "3")"), {}, false, {}, {}},
      {"self-closing element", "<xmp:Rating/><xmp:Rating />", {}, false, {}, {}},
      {"RDF list", "<xmp:Rating><rdf:Seq><rdf:li>5</rdf:li></rdf:Seq></xmp:Rating>", {}, false, {}, {}},
      {"unclosed quote", "<d xmp:Rating=\"4>", {}, false, {}, {}},
      {"mp:Rating inside xmp:Rating", desc(R"(xmp:Rating="2")") + "<xmp:Rating>2</xmp:Rating>", 2, false, {}, {}},
      {"mp:Rating alone", desc(R"(mp:Rating="1")"), 1, false, {}, {}},
      {"element name is not an attribute", "<xmp:Rating=\"3\">", {}, false, {}, {}},
      {"pick falls through to xmp:Pick", desc(R"(crs:Pick="-1" xmp:Pick="0")"), {}, false, false, {}},
      {"crs:Pick wins", desc(R"(crs:Pick="1" xmp:Pick="0")"), {}, false, true, {}},
      {"label zero", desc(R"(crs:ColorLabel="0")"), {}, false, {}, 0},
      {"label out of range or text", desc(R"(crs:ColorLabel="Red" crs:ColorLabel="9")"), {}, false, {}, {}},
      {"not XMP", "just some words = \"5\"", {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    // Names the table row in the message of a failing check.
    SCOPED_TRACE(c.name);
    const XmpJudgement j = parse_xmp(c.text);
    EXPECT_EQ(j.rating, c.rating);
    EXPECT_EQ(j.ambiguous_rating, c.ambiguous);
    EXPECT_EQ(j.pick, c.pick);
    EXPECT_EQ(j.color_label, c.label);
  }
}

TEST(ReadInts, AttributesFirstThenElementsInTextOrder) {
  const std::string text = "<xmp:Rating>1</xmp:Rating>" + desc(R"(xmp:Rating="2")") + "<xmp:Rating>-3</xmp:Rating>";
  // The element holding 1 comes first in the text, yet the attribute's 2 leads the list. The -3 is
  // kept as well: the range is applied by parse_xmp, not here.
  EXPECT_EQ(read_ints(text, "xmp:Rating"), (std::vector<std::int64_t>{2, 1, -3}));
  // A name matches only as a whole, so mp:Rating is not found inside xmp:Rating.
  EXPECT_TRUE(read_ints(text, "mp:Rating").empty());
  // Twenty nines do not fit in 64 bits; such a value is dropped, not clamped.
  EXPECT_TRUE(read_ints("<a xmp:Rating=\"99999999999999999999\">", "xmp:Rating").empty());
  EXPECT_TRUE(read_ints("<a xmp:Rating=\"+-1\">", "xmp:Rating").empty());
}

class SidecarFiles : public ::testing::Test {
 protected:
  TempDir dir{"halvesta-sidecar"};
  // The photo itself is never created: finding a sidecar needs only the photo's path.
  fs::path original() const { return dir / "IMG_0001.CR2"; }
};

TEST_F(SidecarFiles, StemCandidateBeforeFullNameAndCaseVariants) {
  // The listing finds each sidecar from one reading of the folder: the same file as a look-up of
  // each name on the disk.
  const auto listed = [&](fs::path of = {}) -> std::optional<std::string> {
    // An empty argument stands for the default photo, so most calls need none.
    if (of.empty()) of = original();
    // The local rating is 0 and every sidecar in this test has a rating from 1 to 4, so a sidecar
    // that is found always gives a proposal whose path can be compared.
    const std::vector<SidecarProposal> p = proposals_for({{"a", "IMG_0001.CR2", of.string(), "undecided", 0}});
    return p.empty() ? std::nullopt : std::optional(p[0].sidecar_path);
  };
  EXPECT_FALSE(read_sidecar(original()));
  EXPECT_FALSE(listed());
  EXPECT_FALSE(read_sidecar("IMG_0001.CR2"));  // no parent folder

  // This is the second candidate, the full name plus .xmp. It stays in place for the rest of the
  // test, so each later result also shows that the stem candidate goes before it.
  write_file(dir / "IMG_0001.CR2.xmp", desc(R"(xmp:Rating="2")"));
  auto s = read_sidecar(original());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sidecar_path, (dir / "IMG_0001.CR2.xmp").string());
  EXPECT_EQ(s->judgement.rating, 2);
  EXPECT_EQ(listed(), s->sidecar_path);

  // A spelling in upper case is found as a case-insensitive file system would find it, the first
  // spelling in byte order when there are several.
  write_file(dir / "IMG_0001.xmP", desc(R"(xmp:Rating="1")"));
  // .XMP sorts before .xmP because 'M' (0x4D) is below 'm' (0x6D). The stem in another case still
  // beats the exact full-name sidecar.
  write_file(dir / "IMG_0001.XMP", desc(R"(xmp:Rating="3")"));
  s = read_sidecar(original());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sidecar_path, (dir / "IMG_0001.XMP").string());
  EXPECT_EQ(s->judgement.rating, 3);
  EXPECT_EQ(listed(), s->sidecar_path);

  // The exact lower-case spelling wins over the others, although it is last in byte order.
  write_file(dir / "IMG_0001.xmp", desc(R"(xmp:Rating="4")"));
  s = read_sidecar(original());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sidecar_path, (dir / "IMG_0001.xmp").string());
  EXPECT_EQ(s->judgement.rating, 4);
  EXPECT_EQ(listed(), s->sidecar_path);

  // The exact name a dangling link: the other spellings are tried, the first in byte order.
  fs::remove(dir / "IMG_0001.xmp");
  // The name is still listed in the folder but leads nowhere, so a check by name alone would stop
  // here.
  fs::create_symlink(dir / "gone.xmp", dir / "IMG_0001.xmp");
  s = read_sidecar(original());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sidecar_path, (dir / "IMG_0001.XMP").string());
  EXPECT_EQ(listed(), s->sidecar_path);
  // ... also when the dangling exact name is itself the first spelling in byte order.
  fs::create_symlink(dir / "gone.xmp", dir / "IMG_0004.xmp");
  // 'I' (0x49) sorts before 'i' (0x69), so the dangling link comes first and has to be passed
  // over. The stem may differ in case too, not only the extension.
  write_file(dir / "img_0004.xmp", desc(R"(xmp:Rating="1")"));
  s = read_sidecar(dir / "IMG_0004.CR2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sidecar_path, (dir / "img_0004.xmp").string());
  EXPECT_EQ(listed(dir / "IMG_0004.CR2"), s->sidecar_path);
}

// The reading is told as it goes: the sidecars found before any is read, then each read, and at
// the end what those that gave no proposal said: agreeing with the local decision, only a reject
// (a rating of -1, never applied) or nothing usable. Photos without a sidecar are not counted.
TEST_F(SidecarFiles, TheReadingIsToldWithWhatTheSidecarsSaid) {
  // The sidecar's attributes, or nullptr for no sidecar, then the local decision it is compared
  // with.
  const struct {
    const char* xmp;
    const char* status;
    std::int64_t rating;
  } photos[] = {
      {R"(xmp:Rating="3")", "undecided", 0},   // proposed
      {R"(xmp:Rating="3")", "undecided", 3},   // agreeing
      {R"(crs:Pick="1")", "keep", 2},          // agreeing
      {R"(xmp:Rating="-1")", "reject", 0},     // rejected
      {R"(xmp:Rating="-1")", "undecided", 0},  // rejected
      {R"(crs:Pick="0")", "undecided", 0},     // silent
      {nullptr, "undecided", 0},               // no sidecar
  };
  std::vector<SidecarRow> rows;
  // The ids run from s0 to s6, and the last photo gets no file, which is why six are found among
  // seven photos.
  for (std::size_t i = 0; i < std::size(photos); ++i) {
    const std::string id = "s" + std::to_string(i);
    if (photos[i].xmp) write_file(dir / (id + ".xmp"), desc(photos[i].xmp));
    rows.push_back({id, id + ".jpg", (dir / (id + ".jpg")).string(), photos[i].status, photos[i].rating});
  }
  std::vector<SidecarScan> heard;
  const std::vector<SidecarProposal> proposals = proposals_for(rows, [&](const SidecarScan& s) { heard.push_back(s); });
  ASSERT_EQ(proposals.size(), 1u);
  // At least the report before the first reading and the one at the end; how many come between is
  // left open.
  ASSERT_GE(heard.size(), 2u);
  // The total is already known while nothing has been read, so a progress display has its end
  // point from the start.
  EXPECT_EQ(json::write(to_value(heard.front())),
            R"({"agreeing":0,"found":6,"proposed":0,"read":0,"rejected":0,"silent":0})");
  // Each sidecar read falls into exactly one group: 1 proposed, 2 agreeing, 2 rejected and 1
  // silent make the 6 read.
  EXPECT_EQ(json::write(to_value(heard.back())),
            R"({"agreeing":2,"found":6,"proposed":1,"read":6,"rejected":2,"silent":1})");
  // Between the two ends the count of files read may stand still but never falls, and it never
  // passes the number found.
  for (std::size_t i = 1; i < heard.size(); ++i) {
    EXPECT_GE(heard[i].read, heard[i - 1].read);
    EXPECT_LE(heard[i].read, heard[i].found);
  }
  // A rating of -1 is out of range and gives no rating, so this flag is the only trace of it; a 0
  // does not set it.
  EXPECT_TRUE(parse_xmp(desc(R"(xmp:Rating="-1")")).rejected);
  EXPECT_FALSE(parse_xmp(desc(R"(xmp:Rating="0")")).rejected);
}

TEST_F(SidecarFiles, SizeLimitAndInvalidUtf8) {
  const std::string body = desc(R"(xmp:Rating="5")") + "\xff\xfe";
  // Padded with spaces to exactly the limit, which is still accepted. The two bytes that are not
  // UTF-8 sit inside and do not stop the scan.
  std::string exact = body + std::string(kMaxSidecarBytes - body.size(), ' ');
  write_file(dir / "IMG_0001.xmp", exact);
  // A readable second candidate: if the first one were skipped for its size, this rating of 1
  // would be returned in place of the error below.
  write_file(dir / "IMG_0001.CR2.xmp", desc(R"(xmp:Rating="1")"));
  auto s = read_sidecar(original());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->judgement.rating, 5);

  // One byte over the limit turns the same content into an error.
  write_file(dir / "IMG_0001.xmp", exact + " ");
  const AppError e = error_of([&] { read_sidecar(original()); });
  EXPECT_EQ(e.code(), "SIDECAR_TOO_LARGE");
  EXPECT_EQ(e.message(), "旁边的 XMP 文件过大，不当成这张照片的判断");
  EXPECT_FALSE(e.retriable());
}

TEST_F(SidecarFiles, NonRegularFilesAreRefusedWithoutBlocking) {
  // The first name that is looked up, so each object put here is the one the reader meets.
  const fs::path candidate = dir / "IMG_0001.xmp";
  auto expect_unreadable = [&](const char* what) {
    SCOPED_TRACE(what);
    const AppError e = error_of([&] { read_sidecar(original()); });
    EXPECT_EQ(e.code(), "SIDECAR_UNREADABLE");
    EXPECT_EQ(e.message(), "旁边的 XMP 文件读不到，请检查这个文件");
  };
  // A directory under the sidecar's name is an error and does not count as a missing sidecar.
  fs::create_directory(candidate);
  expect_unreadable("directory");
  fs::remove(candidate);

  // A FIFO with no writer would block an ordinary read forever.
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link is followed, and the type of what it leads to decides.
  fs::create_symlink(fifo, candidate);
  expect_unreadable("link to a FIFO");
  fs::remove(candidate);
  // Renaming moves the FIFO itself to the candidate's name, so the same object is now met without
  // a link.
  fs::rename(fifo, candidate);
  expect_unreadable("FIFO");
  fs::remove(candidate);

  // A device without an end: reading it until end of file would never finish.
  fs::create_symlink("/dev/zero", candidate);
  expect_unreadable("device");
}

TEST_F(SidecarFiles, ProposalRules) {
  struct Case {
    const char* name;
    std::string xmp;
    std::string status;
    std::int64_t rating;
    // Whether the photo is listed at all. An ambiguous rating is listed although it applies
    // nothing, so that the user learns of it.
    bool proposed;
    // The first two say what a single apply would change, the third whether the batch may take the
    // photo. They default to false for the rows that expect nothing.
    bool applies_rating = false, applies_status = false, batch_safe = false;
  };
  // A rating is fit for the batch when it fills a 0, not when it replaces a 2 with a 4; a pick is
  // fit when the photo is undecided, not when it was rejected. The rejected photo with a rating of
  // 3 and a pick still counts as fit, because its rating alone can be filled in.
  const Case cases[] = {
      {"equal rating, no pick", desc(R"(xmp:Rating="3")"), "undecided", 3, false},
      {"fills an unrated photo", desc(R"(xmp:Rating="4")"), "undecided", 0, true, true, false, true},
      {"overwrites a rating", desc(R"(xmp:Rating="4")"), "undecided", 2, true, true, false, false},
      {"pick on a rejected photo", desc(R"(crs:Pick="1")"), "reject", 0, true, false, true, false},
      {"pick on a kept photo", desc(R"(crs:Pick="1" xmp:Rating="2")"), "keep", 2, false},
      {"pick of 0", desc(R"(crs:Pick="0")"), "undecided", 0, false},
      {"ambiguous rating", desc(R"(xmp:Rating="1" crs:Rating="2")"), "undecided", 0, true},
      {"colour label alone", desc(R"(crs:ColorLabel="3")"), "undecided", 0, false},
      {"rating fill on a rejected photo", desc(R"(xmp:Rating="3" crs:Pick="1")"), "reject", 0, true, true, true, true},
      {"pick on an undecided photo", desc(R"(crs:Pick="1")"), "undecided", 5, true, false, true, true},
  };
  std::vector<SidecarRow> rows;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "ph" + std::to_string(++n);
    write_file(dir / (id + ".xmp"), c.xmp);
    rows.push_back({id, id + ".jpg", (dir / (id + ".jpg")).string(), c.status, c.rating});
  }
  rows.push_back({"none", "none.jpg", (dir / "none.jpg").string(), "undecided", 0});
  const std::vector<SidecarProposal> proposals = proposals_for(rows);
  std::size_t next = 0;
  // Counting starts again so that the second loop builds the same ids, ph1 to ph10, as the first.
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ph" + std::to_string(++n);
    // Proposals come in the order of the rows, so one index walks both lists: it moves on only
    // when the next proposal belongs to this case.
    const bool listed = next < proposals.size() && proposals[next].photo_id == id;
    ASSERT_EQ(listed, c.proposed);
    if (!listed) continue;
    const SidecarProposal& p = proposals[next++];
    EXPECT_EQ(p.applies_rating, c.applies_rating);
    EXPECT_EQ(p.applies_status, c.applies_status);
    EXPECT_EQ(p.batch_safe, c.batch_safe);
    EXPECT_EQ(p.local_status, c.status);
    EXPECT_EQ(p.local_rating, c.rating);
  }
  // Nothing is left over, so the extra photo without a sidecar got no proposal.
  EXPECT_EQ(next, proposals.size());
  // The last proposal is ph10, with a pick and no rating: values the sidecar does not give are
  // written as null and not left out.
  EXPECT_EQ(json::write(to_json(proposals.back())),
            R"({"photoId":"ph10","filename":"ph10.jpg","sidecarPath":")" + (dir / "ph10.xmp").string() +
                R"(","sidecarRating":null,"localRating":5,"appliesRating":false,"sidecarPick":true,)"
                R"("localStatus":"undecided","appliesStatus":true,"colorLabel":null,"ambiguousRating":false,)"
                R"("batchSafe":true})");

  // One oversized sidecar is enough to fail the call, although the ten other photos are as before.
  write_file(dir / "none.xmp", std::string(kMaxSidecarBytes + 1, ' '));
  EXPECT_EQ(error_of([&] { proposals_for(rows); }).code(), "SIDECAR_TOO_LARGE");
}

// Whatever lies beside a photo under its sidecar's name, the reading never blocks: a sidecar that
// cannot be taken fails the whole listing with its error, even after a photo whose proposal was
// already made; anything else that is a regular file within the limit is only text, and the other
// photo's proposal is made as ever.
TEST_F(SidecarFiles, HostileSidecarsFailTheListingOrAreOnlyText) {
  const fs::path bad = dir / "bad.xmp";
  const std::string rated = desc(R"(xmp:Rating="2")");
  struct Case {
    const char* name;
    // Puts the object in place. It runs inside the loop, after the previous case has been cleared
    // away.
    std::function<void()> make;
    const char* error;                   // the listing's error; nullptr: the listing is made
    std::optional<std::int64_t> rating;  // the bad photo's proposed rating, when it gets a proposal
  };
  // The cases with nullptr show what is only text: a dangling link counts as no sidecar, and
  // broken UTF-8, NUL bytes or deep nesting around a valid rating do not hide it. In the megabyte
  // of open tags the name follows a '<' directly, so it is an element name and not an attribute,
  // and no rating is found.
  const Case cases[] = {
      {"oversized", [&] { write_file(bad, rated + std::string(kMaxSidecarBytes, ' ')); }, "SIDECAR_TOO_LARGE", {}},
      {"exactly the limit", [&] { write_file(bad, rated + std::string(kMaxSidecarBytes - rated.size(), ' ')); }, nullptr, 2},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0); }, "SIDECAR_UNREADABLE", {}},
      // clear_refs cannot be read, by root either: the open or the read fails.
      {"unreadable", [&] { fs::create_symlink("/proc/self/clear_refs", bad); }, "SIDECAR_UNREADABLE", {}},
      {"directory", [&] { fs::create_directory(bad); }, "SIDECAR_UNREADABLE", {}},
      {"link to a directory", [&] { fs::create_directory_symlink(dir.path(), bad); }, "SIDECAR_UNREADABLE", {}},
      {"symbolic link loop",
       [&] {
         // The two links point at each other, so following either one never reaches a file.
         fs::create_symlink(dir / "loop.xmp", bad);
         fs::create_symlink(bad, dir / "loop.xmp");
       },
       "SIDECAR_UNREADABLE", {}},
      {"device", [&] { fs::create_symlink("/dev/zero", bad); }, "SIDECAR_UNREADABLE", {}},
      {"socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Strictly less, because strcpy below also writes the terminating NUL into sun_path.
         ASSERT_LT(bad.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, bad.c_str());
         // Binding creates the socket's entry in the folder, and that entry stays after the
         // descriptor is closed.
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "SIDECAR_UNREADABLE", {}},
      {"dangling link", [&] { fs::create_symlink(dir / "gone.xmp", bad); }, nullptr, {}},
      {"broken UTF-8", [&] { write_file(bad, "\xff\xfe\xc3(" + rated + "\xed\xa0\x80"); }, nullptr, 2},
      {"deep nesting",
       [&] {
         // 100000 tags of 8 characters make 800000 bytes, none of them closed; a reader that
         // recursed for each tag could run out of stack.
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "<rdf:li>";
         write_file(bad, deep + rated);
       },
       nullptr, 2},
      {"NUL bytes", [&] { write_file(bad, std::string("\0\0", 2) + rated + std::string("\0", 1)); }, nullptr, 2},
      {"a megabyte of open tags", [&] { write_file(bad, std::string(1 << 20, '<') + "xmp:Rating=\"3\""); }, nullptr, {}},
      {"not XMP", [&] { write_file(bad, "rating = 5"); }, nullptr, {}},
      {"empty", [&] { write_file(bad, ""); }, nullptr, {}},
  };
  write_file(dir / "good.xmp", desc(R"(xmp:Rating="4")"));
  // The good photo comes first, so its sidecar has been handled by the time the bad one is met.
  const std::vector<SidecarRow> rows = {{"good", "good.jpg", (dir / "good.jpg").string(), "undecided", 0},
                                        {"bad", "bad.jpg", (dir / "bad.jpg").string(), "undecided", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all does not follow links, so only the link to /dev/zero or to the test's own folder
    // goes, not its target. The error code keeps the first pass, with nothing to remove, from
    // throwing.
    fs::remove_all(bad, ec);
    fs::remove(dir / "loop.xmp", ec);
    c.make();
    if (c.error) {
      const AppError e = error_of([&] { proposals_for(rows); });
      EXPECT_EQ(e.code(), c.error);
      EXPECT_EQ(e.message(), std::string(c.error) == "SIDECAR_TOO_LARGE" ? "旁边的 XMP 文件过大，不当成这张照片的判断"
                                                                         : "旁边的 XMP 文件读不到，请检查这个文件");
      EXPECT_FALSE(e.retriable());
      // adopting that photo alone answers the same error
      EXPECT_EQ(error_of([&] { read_sidecar(dir / "bad.jpg"); }).code(), c.error);
      continue;
    }
    const std::vector<SidecarProposal> proposals = proposals_for(rows);
    // The good photo is always there; the bad one adds a second proposal only when its text holds
    // a usable rating.
    ASSERT_EQ(proposals.size(), c.rating ? 2u : 1u);
    const SidecarProposal& good = proposals.front();
    EXPECT_EQ(good.photo_id, "good");
    EXPECT_EQ(good.sidecar_rating, 4);
    EXPECT_TRUE(good.applies_rating && good.batch_safe);
    if (!c.rating) continue;
    EXPECT_EQ(proposals.back().photo_id, "bad");
    EXPECT_EQ(proposals.back().sidecar_rating, c.rating);
    EXPECT_EQ(proposals.back().sidecar_path, bad.string());
  }
}

class SidecarWrites : public ::testing::Test {
 protected:
  TempDir originals{"halvesta-originals"};
  ProjectStore ps;
  // The project starts at revision 3, the number the calls below pass as the one they expect.
  void SetUp() override { ps.add_project("p", 3); }
  // Photos whose originals lie in `originals`, each with the given sidecar text (none when empty).
  void photo(const std::string& id, const std::string& xmp, const std::string& status = "undecided",
             std::int64_t rating = 0) {
    ps.add_photos("p", {id});
    ps.exec("UPDATE photos SET original_path='" + (originals / (id + ".jpg")).string() + "' WHERE id='" + id + "'");
    ps.exec("UPDATE photo_decisions SET status='" + status + "',rating=" + std::to_string(rating) +
            " WHERE photo_id='" + id + "'");
    // A kept photo also has a place in the sequence, so the fixture writes both and the stored
    // state stays consistent.
    if (status == "keep") ps.exec("INSERT INTO sequence_items(project_id,photo_id,position,updated_at) VALUES('p','" + id + "',0,'t')");
    if (!xmp.empty()) write_file(originals / (id + ".xmp"), xmp);
  }
};

TEST_F(SidecarWrites, SingleApplyKeepsAndRatesWithItsAuditEvent) {
  // The sidecar contradicts both local values. The batch would leave such a photo's status and
  // rating alone; the single apply replaces them.
  photo("a", desc(R"(xmp:Rating="4" crs:Pick="1" crs:ColorLabel="2")"), "reject", 1);
  const store::Project p = apply_sidecar_judgement(ps.store(), "p", "a", 3);
  EXPECT_EQ(p.revision, 4);
  EXPECT_EQ(ps.scalar("SELECT status||rating FROM photo_decisions WHERE photo_id='a'"), "keep4");
  // Turning the status to keep also puts the photo into the sequence.
  EXPECT_EQ(p.sequence, std::vector<std::string>{"a"});
  EXPECT_EQ(ps.scalar("SELECT command_type||' '||source FROM command_events"), "sidecar_apply gui_direct");
  // The earlier rating and status are recorded with the path of the sidecar, so the event shows
  // what was replaced and from which file.
  EXPECT_EQ(ps.scalar("SELECT stored_text(before_json) FROM command_events"),
            R"({"rating":1,"sidecarPath":")" + (originals / "a.xmp").string() + R"(","status":"reject"})");
  EXPECT_EQ(ps.scalar("SELECT stored_text(after_json) FROM command_events"),
            R"({"colorLabel":2,"pick":true,"rating":4,"status":"keep"})");
  // Now in line with its sidecar: nothing more to apply, and no proposal.
  EXPECT_EQ(error_of([&] { apply_sidecar_judgement(ps.store(), "p", "a", 4); }).message(),
            "本地判断已经和这张照片的边车一致，无需回填");
  EXPECT_TRUE(proposals_for(sidecar_rows(ps.store(), "p")).empty());
}

TEST_F(SidecarWrites, SingleApplyRefusalsChangeNothing) {
  photo("amb", desc(R"(xmp:Rating="1" crs:Rating="2")"));
  photo("bare", "");
  photo("r", desc(R"(xmp:Rating="5")"), "undecided", 2);
  // Each row is one refusal. The last passes revision 2 while the project stands at 3, though its
  // sidecar could otherwise be applied.
  struct Case {
    const char* photo;
    std::int64_t revision;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"amb", 3, "CONFLICT", "边车里有两处不一致的评分，请先在外部软件里统一"},
      {"bare", 3, "SIDECAR_MISSING", "这张照片旁边没有 XMP 边车文件"},
      {"other", 3, "NOT_FOUND", "照片不属于项目"},
      {"r", 2, "REVISION_CONFLICT", "项目已更新，请重新加载"},
  };
  // Taken once before all the calls and compared at the end, so a write by any refused call would
  // show.
  const std::string before = ps.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo);
    const AppError e = error_of([&] { apply_sidecar_judgement(ps.store(), "p", c.photo, c.revision); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  // With a promotion pending for the project, even the right revision and a usable sidecar are
  // refused.
  ps.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) VALUES('m','p','u','pending',3,'t','t')");
  EXPECT_EQ(error_of([&] { apply_sidecar_judgement(ps.store(), "p", "r", 3); }).code(), "AUTHORITY_MISMATCH");
  EXPECT_EQ(ps.dump(), before);
}

TEST_F(SidecarWrites, BackfillAppliesOnlyTheSafePartAndListsFiftyIds) {
  for (int i = 0; i < 60; ++i) {
    char id[8];
    // Two digits with a leading zero, n00 to n59, so that order by name is also order by number.
    std::snprintf(id, sizeof id, "n%02d", i);
    photo(id, desc(R"(xmp:Rating="3")"));
  }
  photo("kept", desc(R"(crs:Pick="1")"));
  photo("rated", desc(R"(xmp:Rating="5")"), "undecided", 2);     // not batch-safe
  photo("rejected", desc(R"(xmp:Rating="4" crs:Pick="1")"), "reject");  // rating only
  const BackfillResult r = backfill_sidecar_judgements(ps.store(), "p", 3);
  // The 60 rated photos, the picked one and the rejected one whose rating is filled make 62. The
  // photo already rated 2 was never a candidate, so it does not count as skipped either.
  EXPECT_EQ(r.applied, 62);
  EXPECT_EQ(r.skipped, 0);
  // The whole batch moves the revision by one, not by one for each photo.
  EXPECT_EQ(r.project.revision, 4);
  EXPECT_EQ(r.project.sequence, std::vector<std::string>{"kept"});
  EXPECT_EQ(ps.scalar("SELECT status||rating FROM photo_decisions WHERE photo_id='rated'"), "undecided2");
  // The rating went from 0 to 4, but the pick did not overturn the user's reject.
  EXPECT_EQ(ps.scalar("SELECT status||rating FROM photo_decisions WHERE photo_id='rejected'"), "reject4");
  const json::Value after = json::parse(ps.scalar("SELECT stored_text(after_json) FROM command_events"));
  EXPECT_EQ(after["applied"], 62);
  EXPECT_EQ(after["mode"], "batch");
  // The event lists 50 of the 62 ids and marks the list as cut; the count in applied stays
  // complete.
  EXPECT_EQ(after["photoIds"].size(), 50u);
  EXPECT_EQ(after["photoIds"][0], "n00");
  EXPECT_EQ(after["photoIdsTruncated"], true);
  EXPECT_EQ(after["skipped"], 0);
  EXPECT_EQ(ps.scalar("SELECT stored_text(before_json) FROM command_events"), R"({"mode":"batch"})");
  // A single decision event stands for the batch, with no photo id because it belongs to no one
  // photo.
  EXPECT_EQ(ps.scalar_int("SELECT COUNT(*) FROM decision_events WHERE photo_id IS NULL AND event_type='sidecar_apply'"), 1);

  // What remains is listed, and nothing more is batch-safe.
  const auto left = proposals_for(sidecar_rows(ps.store(), "p"));
  // Sidecar 5 against local 2, and a pick against a reject: both still differ, so both stay listed
  // for the user to decide one by one.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].photo_id, "rated");
  EXPECT_EQ(left[1].photo_id, "rejected");
  EXPECT_EQ(error_of([&] { backfill_sidecar_judgements(ps.store(), "p", 4); }).message(),
            "没有可以一键回填的判断：外部软件写着的那些，本地要么已经有了，要么得逐条确认");
}

TEST_F(SidecarWrites, BackfillLeavesDecisionsChangedSinceTheSidecarsWereRead) {
  photo("a", desc(R"(xmp:Rating="3")"));
  photo("b", desc(R"(crs:Pick="1")"));
  photo("c", desc(R"(xmp:Rating="2")"));
  // Planning and writing are called separately here so that decisions can change in between, as
  // they may while the sidecars are being read.
  const std::vector<BackfillCandidate> planned = backfill_candidates(proposals_for(sidecar_rows(ps.store(), "p")));
  ASSERT_EQ(planned.size(), 3u);
  // The project's revision stays at 3, so the revision check cannot notice these edits; each
  // decision has to be compared with what the plan saw.
  ps.exec("UPDATE photo_decisions SET rating=1 WHERE photo_id='a'");
  ps.exec("UPDATE photo_decisions SET status='reject' WHERE photo_id='b'");
  const BackfillResult r = apply_backfill(ps.store(), "p", 3, planned);
  // Only c is unchanged. The others are skipped and do not fail the batch.
  EXPECT_EQ(r.applied, 1);
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(ps.scalar("SELECT group_concat(photo_id||status||rating) FROM photo_decisions ORDER BY photo_id"),
            "aundecided1,breject0,cundecided2");
  // The pick for b was not applied, so nothing entered the sequence.
  EXPECT_TRUE(r.project.sequence.empty());
  EXPECT_EQ(json::parse(ps.scalar("SELECT stored_text(after_json) FROM command_events"))["photoIds"], json::parse(R"(["c"])"));

  // Every candidate changed in between: nothing is written and the revision stays.
  ps.exec("UPDATE photo_decisions SET rating=4 WHERE photo_id='c'");
  const std::string before = ps.dump();
  EXPECT_EQ(error_of([&] { apply_backfill(ps.store(), "p", 4, planned); }).message(),
            "这些判断在你点一键回填之前已经被你自己改过了，一条都没有动");
  EXPECT_EQ(ps.dump(), before);
}

TEST_F(SidecarWrites, BackfillRefusals) {
  photo("a", desc(R"(xmp:Rating="3")"));
  const std::string before = ps.dump();
  // The project is at 3, so 2 is stale. The error can be retried after a reload but does not carry
  // the current revision.
  const AppError stale = error_of([&] { backfill_sidecar_judgements(ps.store(), "p", 2); });
  EXPECT_EQ(stale.code(), "REVISION_CONFLICT");
  EXPECT_TRUE(stale.retriable());
  EXPECT_FALSE(stale.current_revision());
  EXPECT_EQ(ps.dump(), before);
  // An unknown project has no rows and so no proposals; it is not an error here.
  EXPECT_TRUE(proposals_for(sidecar_rows(ps.store(), "nope")).empty());
  ps.exec("UPDATE projects SET deleted_at='2026-01-01T00:00:00+00:00'");
  // A project marked as deleted is treated the same, although its photos are still stored.
  EXPECT_TRUE(sidecar_rows(ps.store(), "p").empty());
}

}  // namespace

}  // namespace sidecar_test
