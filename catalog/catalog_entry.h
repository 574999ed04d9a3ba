// Catalog entry as the firmware catalog reader hands it out, the attribute
// names it reads and the limits its callers keep. Needs nothing of the run
// state, so both qelvex and qelvex-check use it.
#pragma once

#include <cstddef>

#include "common/opt_text.h"
#include "common/version.h"  // kMaxVersions, kVersionRowSize

// ---- Limits users can observe ---------------------------------------------------
inline constexpr std::size_t kMaxCatalogEntries = 100;  // catalog entries per adapter

// ---- Attribute names of the catalog ----------------------------------------------
inline constexpr const char* g_XMLNicName = "name";
inline constexpr const char* g_XMLVenId = "venid";
inline constexpr const char* g_XMLDevId = "devid";
inline constexpr const char* g_XMLSubVenId = "subvenid";
inline constexpr const char* g_XMLSubDevId = "subdevid";
inline constexpr const char* g_XMLPSID = "DEVICE_TYPE";
inline constexpr const char* g_XMLrom = "rom";
inline constexpr const char* g_XMLFwImage1 = "fwFile1";
inline constexpr const char* g_XMLFwImage2 = "fwFile2";
inline constexpr const char* g_XMLFwImage3 = "fwFile3";

// File name of the catalog inside the bundle directory.
inline constexpr const char* kCatalogFileName = "NICFWData.xml";

// Catalog entry as the catalog reader hands it out.
struct XMLFW_INFO {
    OptText pxmlName;
    OptText pxmlVenId;
    OptText pxmlDevId;
    OptText pxmlSubVenId;
    OptText pxmlSubDevId;
    OptText pxmlRom;
    OptText pxmlFwImage;
    OptText pxmlFwImage2;
    OptText pxmlFwImage3;
    OptText pxmlPSID;
};
