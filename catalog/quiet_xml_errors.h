// Keeps libxml2's own parse and I/O messages off the console while the
// utility reads an XML file (the catalog or a discovery report): what went
// wrong is told through the event log. Restores the previous handlers.
#pragma once

#include <libxml/globals.h>
#include <libxml/xmlerror.h>

class QuietXmlErrors {
public:
    QuietXmlErrors()
        : generic_(xmlGenericError),
          generic_ctx_(xmlGenericErrorContext),
          structured_(xmlStructuredError),
          structured_ctx_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, quiet_generic);
        xmlSetStructuredErrorFunc(nullptr, quiet_structured);
    }
    ~QuietXmlErrors() {
        xmlSetGenericErrorFunc(generic_ctx_, generic_);
        xmlSetStructuredErrorFunc(structured_ctx_, structured_);
    }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

private:
    static void quiet_generic(void*, const char*, ...) {}
    static void quiet_structured(void*, xmlErrorPtr) {}
    xmlGenericErrorFunc generic_;
    void* generic_ctx_;
    xmlStructuredErrorFunc structured_;
    void* structured_ctx_;
};
