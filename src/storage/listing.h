// ListAll: a whole listing, page after page, from any ObjectStore.
//
// A listing ends when a page gives no next marker. A host that keeps giving
// markers would keep a plain loop asking for ever, so the walk also ends when
// the host hands back a marker it gave before, and when too many pages in a
// row bring nothing new: no key (or common prefix) beyond the greatest one
// seen, keys being listed in ascending byte order.
//
// The walk reports how it ended; front ends word it.
#pragma once

#include <functional>
#include <string>

#include "storage/object_store.h"
#include "util/result.h"

namespace pelorin {

struct ListingBounds {
  // Pages in a row that bring nothing new before the walk gives up. A service
  // may hand out a page with nothing but a prefix seen before (a folded
  // folder spread over pages), so this is generous.
  int maxPagesWithoutProgress = 100;
};

struct ListingEnd {
  enum class Why {
    kComplete,        // the last page had no next marker
    kFailed,          // a page failed: see result
    kMarkerRepeated,  // the host gave a marker it had given before
    kNoProgress,      // maxPagesWithoutProgress pages in a row brought nothing new
  };
  Why why = Why::kComplete;
  // kFailed: the failed page's result; otherwise ok.
  Result result;
  // Where the walk stopped, as the host wrote it: the marker it gave last
  // (kMarkerRepeated, kNoProgress) or the one the failed page was asked
  // from (kFailed); empty when complete.
  std::string marker;
  // Pages the store gave, the failed one not counted.
  int pages = 0;
};

// Lists what request asks for (its marker: where to begin), handing every
// page to onPage as it comes, unchanged. Memory does not grow with the
// number of pages beyond a digest of each marker.
ListingEnd ListAll(ObjectStore& store, ListRequest request,
                   const std::function<void(const ListPage&)>& onPage,
                   const ListingBounds& bounds = {});

}  // namespace pelorin
