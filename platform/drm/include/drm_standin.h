// Stand-in for the DRM device of the first graphics card and the libdrm
// calls made of it: connectors, their modes and connection states come from
// a JSON file named by DRM_STANDIN_STATE, re-read on every call.
#pragma once

#include "drmconnector.h"

namespace drmstandin {

// The stand-in backend. Loading the library selects it; tests that link it
// may also select it explicitly with drm::setBackend(drmstandin::backend()).
drm::Backend* backend();

} // namespace drmstandin
