#include "vpdctl.h"

namespace vpdctl {

std::vector<Family> &families() {
    static std::vector<Family> list;
    return list;
}

FamilyRegistrar::FamilyRegistrar(Family family) { families().push_back(family); }

}  // namespace vpdctl
