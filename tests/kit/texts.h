// The texts the tests share: catalog entry elements and catalog documents
// (defaults and attribute order in one place), the image names of a version,
// and what the console shows around a run (the banner).
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kit {

// One catalog entry element. Its attributes stand in the catalog's usual
// order: name, venid, devid, subvenid, DEVICE_TYPE, subdevid, then rom,
// fwFile1, fwFile2, fwFile3, then `extra` as written. An attribute set to
// nullopt is left out. The defaults are the simulated host's usual adapter
// (DED1 1234, subsystem DED1 ABCD, device type abcd).
struct CatalogEntry {
    std::string element = "nic";
    std::string indent = "  ";
    std::optional<std::string> name = "ZAZ azevodu";
    std::optional<std::string> venid = "DED1";
    std::optional<std::string> devid = "1234";
    std::optional<std::string> subvenid = "DED1";
    std::optional<std::string> device_type = "abcd";
    std::optional<std::string> subdevid = "ABCD";
    std::optional<std::string> rom;
    std::optional<std::string> fwFile1, fwFile2, fwFile3;
    std::optional<std::string> extra;
    // What stands between "subdevid" and "rom": one blank, or a line break
    // and an indentation that puts the file attributes on a line of their own.
    std::string before_rom = " ";

    // The element, its line break included.
    std::string xml() const {
        std::string text = indent + "<" + element;
        auto put = [&text](const char* attr, const std::optional<std::string>& value, const std::string& sep = " ") {
            if (value) text += sep + attr + "=\"" + *value + "\"";
        };
        put("name", name);
        put("venid", venid);
        put("devid", devid);
        put("subvenid", subvenid);
        put("DEVICE_TYPE", device_type);
        put("subdevid", subdevid);
        put("rom", rom, before_rom);
        put("fwFile1", fwFile1);
        put("fwFile2", fwFile2);
        put("fwFile3", fwFile3);
        if (extra) text += " " + *extra;
        return text + "/>\n";
    }
};

// The line break and indentation that put the file attributes on a second line.
inline const std::string kFileAttributesOnNextLine = "\n       ";

// A catalog document: the elements, one after the other, inside `root` and
// "</catalog>"; with the XML declaration on line 1 when asked.
inline std::string catalog_document(const std::vector<std::string>& elements, bool declaration = false,
                                    const std::string& root = "<catalog>") {
    std::string xml = declaration ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "";
    xml += root + "\n";
    for (const std::string& e : elements) xml += e;
    return xml + "</catalog>\n";
}

// Image file names of a catalog version: 1.3.0 gives zaz_1_3_0.rom and .bin.
inline std::string image_of(const std::string& rom, const std::string& ext) {
    std::string stem = rom;
    for (char& c : stem)
        if (c == '.') c = '_';
    return "zaz_" + stem + "." + ext;
}

// ---- The console ----------------------------------------------------------------

// The rule above and below the banner's title.
inline const std::string kBannerRule(98, '#');

// Standard output of a run that shows nothing but the banner.
inline bool banner_only(const std::string& out) {
    return std::regex_match(out, std::regex("\\n" + kBannerRule + "\\nTavrelon\\n[^\\n]+\\n" + kBannerRule + "\\n\\n"));
}

// Standard output after the banner (which ends with its second rule and a
// blank line); "<no banner>" and the whole output when there is none.
inline std::string after_banner(const std::string& out) {
    const std::string rule = kBannerRule + "\n";
    const std::size_t first = out.find(rule);
    const std::size_t second = first == std::string::npos ? first : out.find(rule, first + rule.size());
    if (second == std::string::npos || out.compare(second + rule.size(), 1, "\n") != 0) return "<no banner>\n" + out;
    return out.substr(second + rule.size() + 1);
}

}  // namespace kit
