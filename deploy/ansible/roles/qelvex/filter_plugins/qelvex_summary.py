"""Filters of the qelvex role, run on the controller (standard library only).

qelvex_report_devices(xml_text)   the adapters of one discovery report
qelvex_fleet_rows(fleet)          summary rows of a fleet, sorted by host, then address
qelvex_summary(rows, 'csv'|'md')  the summary as CSV or as a Markdown table
qelvex_bundle_manifest(path)      "sha256  ./relpath" lines of a bundle directory
"""

import csv
import hashlib
import io
import os
import xml.etree.ElementTree as ET

COLUMNS = ("host", "address", "product", "running", "offered", "action", "status")
HEADINGS = ("Host", "Adapter address", "Product", "Running version", "Offered version",
            "Recommended action", "Status")


def _value(element, name):
    child = element.find(name)
    if child is None:
        return ""
    return child.get("value", "")


def qelvex_report_devices(xml_text):
    """One dict per <device> of a discovery report, in report order."""
    root = ET.fromstring(xml_text)
    devices = []
    for device in root.iter("device"):
        item = device.find("fw_item")
        if item is None:
            item = ET.Element("fw_item")
        devices.append({
            "address": _value(device, "device_id"),
            "product": _value(device, "product_id"),
            "running": _value(item, "active_version"),
            "offered": _value(item, "version"),
            "action": _value(item, "action"),
        })
    return devices


def _failure_status(entry):
    failure = entry.get("failure") or ""
    discovery = entry.get("discovery") or {}
    if "rc" not in discovery:
        return "not discovered: " + failure if failure else "not discovered"
    rc = str(discovery.get("rc"))
    if rc != "0":
        return "discovery failed: exit status " + rc
    return "discovery failed: no report written"


def qelvex_fleet_rows(fleet):
    """fleet: [{'host', 'discovery': {'rc', 'report'}, 'failure'}]. A host whose
    report was fetched gives one row per adapter (status "ok"); any other host
    gives one row with its status. Rows are sorted by host, then address."""
    rows = []
    for entry in fleet:
        host = str(entry["host"])
        report = (entry.get("discovery") or {}).get("report") or ""
        if not report:
            rows.append(dict(dict.fromkeys(COLUMNS, ""), host=host, status=_failure_status(entry)))
            continue
        try:
            with open(report, encoding="utf-8") as f:
                devices = qelvex_report_devices(f.read())
        except (OSError, ET.ParseError) as e:
            rows.append(dict(dict.fromkeys(COLUMNS, ""), host=host, status="report unreadable: %s" % e))
            continue
        if not devices:
            rows.append(dict(dict.fromkeys(COLUMNS, ""), host=host, status="report without adapters"))
        for device in devices:
            rows.append(dict(device, host=host, status="ok"))
    rows.sort(key=lambda r: (r["host"], r["address"]))
    return rows


def _markdown_cell(text):
    return str(text).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")


def qelvex_summary(rows, fmt):
    if fmt == "csv":
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(COLUMNS)
        for row in rows:
            writer.writerow([row[c] for c in COLUMNS])
        return out.getvalue()
    if fmt == "md":
        hosts = sorted({r["host"] for r in rows})
        adapters = [r for r in rows if r["status"] == "ok"]
        failed = sorted({r["host"] for r in rows if r["status"] != "ok"})
        actions = {}
        for r in adapters:
            actions[r["action"]] = actions.get(r["action"], 0) + 1
        counts = ", ".join("%s %d" % (a, actions[a]) for a in sorted(actions))
        lines = ["# Fleet firmware summary", "",
                 "%d hosts, %d adapters%s. Discovery failed on %d of %d hosts%s." % (
                     len(hosts), len(adapters), " (" + counts + ")" if counts else "",
                     len(failed), len(hosts), ": " + ", ".join(failed) if failed else ""),
                 "",
                 "| " + " | ".join(HEADINGS) + " |",
                 "|" + "---|" * len(HEADINGS)]
        for row in rows:
            lines.append("| " + " | ".join(_markdown_cell(row[c]) for c in COLUMNS) + " |")
        return "\n".join(lines) + "\n"
    raise ValueError("qelvex_summary: format is csv or md, not %r" % (fmt,))


def qelvex_bundle_manifest(path):
    """sha256sum lines ("<hex>  ./<relative path>") of every regular file below
    path, sorted, for `sha256sum --check` in the copied bundle's parent."""
    path = os.path.abspath(os.path.expanduser(str(path)))
    if not os.path.isdir(path):
        raise ValueError("qelvex_bundle_manifest: %s is not a directory" % path)
    lines = []
    for top, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(top, name)
            if not os.path.isfile(full):
                continue
            digest = hashlib.sha256()
            with open(full, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            rel = os.path.relpath(full, path)
            lines.append("%s  ./nic_fw/%s" % (digest.hexdigest(), rel))
    return "\n".join(lines) + "\n"


class FilterModule:
    def filters(self):
        return {
            "qelvex_report_devices": qelvex_report_devices,
            "qelvex_fleet_rows": qelvex_fleet_rows,
            "qelvex_summary": qelvex_summary,
            "qelvex_bundle_manifest": qelvex_bundle_manifest,
        }
