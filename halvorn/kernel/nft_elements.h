// The elements of the program table's sets and maps, as the kernel takes
// them: keys and data in network order, intervals as a start and an end.
// Each element is returned to its one owner (nft_objects.h); a set it is
// added to takes it over. Pure; any thread.
#pragma once

#include <vector>

#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_objects.h"
#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

// The elements of p_out_same: its intervals, without data.
std::vector<NftSetElem> sameElements(const std::vector<FixedElement>& elements);
// The elements of one of a kind's maps: intervals to a port (Fixed), or one
// port to a port (Port).
std::vector<NftSetElem> elementsOf(const KernelMap& map, MapForm form);

}  // namespace halvorn
