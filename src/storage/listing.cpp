/*
 * Walks a whole listing from request.marker onward, handing each page to onPage, and stops on an
 * empty next marker, a marker seen before, or too many pages in a row with no new name. For this
 * it keeps a digest of each marker and the greatest name seen across keys and common prefixes.
 */
#include "storage/listing.h"

#include <set>
#include <utility>

#include "storage/sha1.h"

namespace pelorin {

ListingEnd ListAll(ObjectStore& store, ListRequest request,
                   const std::function<void(const ListPage&)>& onPage,
                   const ListingBounds& bounds) {
  ListingEnd end;
  // Markers are opaque and may be long: their digests are enough to see one
  // come round again.
  std::set<std::string> markersSeen;
  std::string greatest;
  bool anySeen = false;
  int stalled = 0;
  for (;;) {
    ListPage page;
    Result listed = store.List(request, page);
    if (!listed.ok()) {
      end.why = ListingEnd::Why::kFailed;
      end.result = std::move(listed);
      // The marker reported is the one the failed page was requested from, so the walk can resume
      // there.
      end.marker = request.marker;
      return end;
    }
    ++end.pages;
    onPage(page);
    bool progressed = false;
    for (const auto* names : {&page.keys, &page.commonPrefixes}) {
      for (const std::string& name : *names) {
        // Names are compared as byte strings; a page whose names are all at or below the greatest
        // so far does not count as progress.
        if (!anySeen || name > greatest) {
          greatest = name;
          anySeen = true;
          progressed = true;
        }
      }
    }
    // stalled counts consecutive pages without progress, and any progress resets it to 0.
    stalled = progressed ? 0 : stalled + 1;
    if (page.nextMarker.empty()) {
      end.marker.clear();
      return end;
    }
    end.marker = page.nextMarker;
    // insert reports false when the digest is already in the set, that is, when the same marker
    // has come round again.
    if (!markersSeen.insert(Sha1Digest(page.nextMarker)).second) {
      end.why = ListingEnd::Why::kMarkerRepeated;
      return end;
    }
    // With the default of 100, the walk ends at the 100th page in a row that brings nothing new.
    if (stalled >= bounds.maxPagesWithoutProgress) {
      end.why = ListingEnd::Why::kNoProgress;
      return end;
    }
    request.marker = std::move(page.nextMarker);
  }
}

}  // namespace pelorin
