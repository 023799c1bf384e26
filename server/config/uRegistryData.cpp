/*
 * Registry reads, which on this platform always raise the not-found system error.
 */
#include "server/config/uRegistryData.h"

#include <cerrno>

#include "platform/Exceptions.h"

namespace zuvo {

TRegistryValue ReadRegistryValue(TRegistryHive, std::string_view, std::string_view) {
    throw plat::EOSError(ENOENT, plat::SysErrorMessage(ENOENT));
}

}  // namespace zuvo
