// ListAll against a store whose pages the test writes: a listing that ends,
// and hosts that keep handing out markers without end.
#include "storage/listing.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelorin {
namespace {

// A store whose List gives the pages `script` makes of the call number
// (0, 1, ...); past kLastCall it ends the listing, so a walk that never
// stops fails instead of hanging.
class ScriptedStore final : public ObjectStore {
 public:
  // After this many calls List ends the listing with key "zzz-end" and an empty marker, so a
  // ListAll that never stops fails its checks rather than hanging.
  static constexpr int kLastCall = 5000;
  using Script = std::function<Result(int call, const ListRequest&, ListPage&)>;
  explicit ScriptedStore(Script script) : script_(std::move(script)) {}

  // Only List is driven here; the other operations fail with kInvalidInput.
  Result Put(const std::string&, std::string_view) override { return Unused(); }
  Result PutFile(const std::string&, const std::string&, Transfer) override { return Unused(); }
  Result Remove(const std::string&) override { return Unused(); }
  Result List(const ListRequest& request, ListPage& page) override {
    // The marker is saved before the call is counted, so markers[i] is what call i was asked from.
    markers.push_back(request.marker);
    const int call = calls++;
    if (call >= kLastCall) {
      page = ListPage{{"zzz-end"}, {}, ""};
      return Result::Ok(200);
    }
    return script_(call, request, page);
  }
  std::string PublicAddress(const std::string&) const override { return ""; }
  std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::int64_t length,
                                           UploadSteps::Reader read) override {
    return PutAsUpload(*this, key, length, std::move(read));
  }
  AccountCheck CheckAccount() override { return {}; }

  // Public so the cases can read how many pages were asked for and from which markers.
  int calls = 0;
  std::vector<std::string> markers;  // as each page was asked for

 private:
  static Result Unused() { return Result::Fail(ResultCode::kInvalidInput, "not here"); }
  Script script_;
};

// ListPage takes keys, prefixes, marker in that order, while this helper takes the marker before
// the optional prefixes.
Result Page(ListPage& page, std::vector<std::string> keys, std::string marker,
            std::vector<std::string> prefixes = {}) {
  page = ListPage{std::move(keys), std::move(prefixes), std::move(marker)};
  return Result::Ok(200);
}

// Regression: with a host that kept returning new markers, "pelorin list"
// asked 4,000 pages in 200 s and never ended.
TEST(ListAllTest, EndsWhenTheListingEndsOrStopsAdvancing) {
  using Why = ListingEnd::Why;
  struct Case {
    const char* name;
    ScriptedStore::Script script;
    Why why;
    int pages;
    std::string marker;
  };
  const Case cases[] = {
      {"three pages",
       [](int call, const ListRequest&, ListPage& page) {
         if (call == 0) return Page(page, {"a"}, "m1");
         if (call == 1) return Page(page, {"b"}, "m2");
         return Page(page, {"c"}, "");
       },
       Why::kComplete, 3, ""},
      {"a marker given before",
       [](int call, const ListRequest&, ListPage& page) {
         // Markers go m0, m1, then m0 again on the third call, so the walk ends there with
         // kMarkerRepeated; its keys a, b, c still advance.
         return Page(page, {std::string(1, static_cast<char>('a' + call))},
                     call == 2 ? "m0" : "m" + std::to_string(call));
       },
       Why::kMarkerRepeated, 3, "m0"},
      {"new markers, no keys",
       [](int call, const ListRequest&, ListPage& page) {
         // Not one page adds a key, so the bound of 5 ends the walk after calls 0 to 4, with
         // marker m4.
         return Page(page, {}, "m" + std::to_string(call));
       },
       Why::kNoProgress, 5, "m4"},
      {"new markers, the same keys again",
       [](int call, const ListRequest&, ListPage& page) {
         // The first page brings a and b; calls 1 to 5 add nothing, five pages without progress,
         // so 6 pages end at m5.
         return Page(page, {"a", "b"}, "m" + std::to_string(call));
       },
       Why::kNoProgress, 6, "m5"},
      {"keys going backwards",
       [](int call, const ListRequest&, ListPage& page) {
         // Keys run z, y, x, ...: each falls below the greatest seen, so calls 1 to 5 count as no
         // progress, as with repeated keys.
         return Page(page, {std::string(1, static_cast<char>('z' - call))},
                     "m" + std::to_string(call));
       },
       Why::kNoProgress, 6, "m5"},
      {"a folded prefix over pages, then more keys",
       [](int call, const ListRequest&, ListPage& page) {
         // The longest stretch without a new key is the 4 pages of calls 0 to 3, under the bound
         // of 5, so the walk reaches the empty marker after 9 pages.
         if (call < 4) return Page(page, {}, "d" + std::to_string(call), {"d/"});
         if (call == 4) return Page(page, {"e"}, "e");
         if (call < 8) return Page(page, {}, "f" + std::to_string(call), {"d/"});
         return Page(page, {"f"}, "");
       },
       Why::kComplete, 9, ""},
      {"a page fails",
       [](int call, const ListRequest&, ListPage& page) {
         // The failed page is not handed on, and the end marker is m1, the last one a good page
         // gave.
         if (call == 1) return Result::Fail(ResultCode::kServiceError, "busy", 599);
         return Page(page, {"a"}, "m1");
       },
       Why::kFailed, 1, "m1"},
  };
  ListingBounds bounds;
  // Five pages in a row without a new key end a walk.
  bounds.maxPagesWithoutProgress = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore store(c.script);
    ListRequest request;
    // A marker in the request is where the walk starts; each case checks it is the first one asked
    // for.
    request.marker = "start";
    int seen = 0;
    const ListingEnd end = ListAll(
        store, request, [&](const ListPage&) { ++seen; }, bounds);
    EXPECT_EQ(end.why, c.why);
    EXPECT_EQ(end.pages, c.pages);
    EXPECT_EQ(seen, c.pages) << "every page is handed on";
    EXPECT_EQ(end.marker, c.marker);
    // Every end but kFailed carries a good result, including kMarkerRepeated and kNoProgress.
    EXPECT_EQ(end.result.ok(), c.why != Why::kFailed) << Describe(end.result);
    ASSERT_FALSE(store.markers.empty());
    EXPECT_EQ(store.markers.front(), "start");
  }
}

// Each page asks from the marker the page before it gave.
TEST(ListAllTest, FollowsTheMarkers) {
  ScriptedStore store([](int call, const ListRequest&, ListPage& page) {
    return Page(page, {"k" + std::to_string(call)},
                call < 3 ? "after-" + std::to_string(call) : "");
  });
  ListRequest request;
  request.prefix = "p";
  // No bounds are passed, so the defaults apply; the listing ends after 4 pages, well within them.
  const ListingEnd end = ListAll(store, request, [](const ListPage&) {});
  EXPECT_EQ(end.why, ListingEnd::Why::kComplete);
  // An empty marker starts the walk, and each later call asks from the marker the previous page
  // gave, until the empty marker from call 3.
  EXPECT_EQ(store.markers, (std::vector<std::string>{"", "after-0", "after-1", "after-2"}));
}

}  // namespace
}  // namespace pelorin
