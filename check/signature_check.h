// The signature check: whether qelvex, on a host that trusts publisher keys,
// accepts the bundle's signed checksum list, and whether every file qelvex
// uses is listed with the checksum it has.
#pragma once

#include <string>

#include "findings.h"

struct SignatureCheckOptions {
    std::string keys_dir;            // the trusted keys, as qelvex reads them
    bool require_signature = false;  // check the signature even when no key is trusted
    bool keys_named = false;         // keys_dir was named on the command line: it must exist
    // The record of accepted bundles judged against for rollback and reuse;
    // "": the host's, when it can be read.
    std::string state_file;
    // Judge the signed serial and expiry against no record at all, as a
    // host that has accepted no bundle yet (a publisher's own check).
    bool no_state = false;
    // The bundle about to be listed and signed (no list, no signature yet):
    // only the files qelvex uses and the view's limit.
    bool layout = false;
};

// Checks the signature of the bundle in `dir` and the checksums of the files
// qelvex uses (the catalog, the EPROM tool and the images the catalog names).
// With trusted keys, or when required, everything; otherwise only a signed
// bundle, and only its checksum list against the files. A good signature's
// serial and expiry are judged as qelvex judges them (trust::judge_bundle),
// against the host's record as a flashing run finds it
// (trust::probe_record), and the listed files against the tool view's limit
// (trust/view_fit.h). With `layout`, a bundle about to be signed: the files
// qelvex uses and the view's limit only.
void check_signature(const std::string& dir, const SignatureCheckOptions& options, CheckResult& result);
