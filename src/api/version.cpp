// The versions of the library and of the libraries under it.
#include <libdeflate.h>
#include <lzma.h>
#include <nettle/version.h>
#include <zlib.h>

#include "api/swfflip.h"

extern "C" const char* swfflip_version(void)
{
    return SWFFLIP_LIBRARY_VERSION;
}

extern "C" unsigned swfflip_version_number(void)
{
    return SWFFLIP_VERSION_NUMBER;
}

extern "C" const char* swfflip_zlib_version(void)
{
    return zlibVersion();
}

extern "C" const char* swfflip_lzma_version(void)
{
    return lzma_version_string();
}

// libdeflate says its version only in its header.
extern "C" const char* swfflip_libdeflate_version(void)
{
    return LIBDEFLATE_VERSION_STRING;
}

#define SWFFLIP_TEXT_OF(x) #x
#define SWFFLIP_TEXT(x) SWFFLIP_TEXT_OF(x)

// nettle's, as built against: its header says it.
extern "C" const char* swfflip_nettle_version(void)
{
    return SWFFLIP_TEXT(NETTLE_VERSION_MAJOR) "." SWFFLIP_TEXT(NETTLE_VERSION_MINOR);
}
