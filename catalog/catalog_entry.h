// Catalog entry as the firmware catalog reader hands it out, the attribute
// names it reads and the limits its callers keep. Needs nothing of the run
// state, so both qelvex and qelvex-check use it.
#pragma once

#include <array>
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

// ---- Rom and image attributes -----------------------------------------------------
// The fields an entry takes from its own element or, as the reader goes, from
// a later one.
enum class CatalogField { Rom = 0, FwFile1 = 1, FwFile2 = 2, FwFile3 = 3 };
inline constexpr std::size_t kCatalogFields = 4;
inline constexpr std::array<CatalogField, kCatalogFields> kAllCatalogFields = {
    CatalogField::Rom, CatalogField::FwFile1, CatalogField::FwFile2, CatalogField::FwFile3};

// The attribute name of a field.
inline const char* catalog_field_name(CatalogField f) {
    switch (f) {
        case CatalogField::Rom: return g_XMLrom;
        case CatalogField::FwFile1: return g_XMLFwImage1;
        case CatalogField::FwFile2: return g_XMLFwImage2;
        case CatalogField::FwFile3: break;
    }
    return g_XMLFwImage3;
}

// An entry's value of a field.
inline OptText& field_of(XMLFW_INFO& e, CatalogField f) {
    switch (f) {
        case CatalogField::Rom: return e.pxmlRom;
        case CatalogField::FwFile1: return e.pxmlFwImage;
        case CatalogField::FwFile2: return e.pxmlFwImage2;
        case CatalogField::FwFile3: break;
    }
    return e.pxmlFwImage3;
}
inline const OptText& field_of(const XMLFW_INFO& e, CatalogField f) { return field_of(const_cast<XMLFW_INFO&>(e), f); }
