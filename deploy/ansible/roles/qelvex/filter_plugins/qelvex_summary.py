"""Filters of the qelvex role, run on the controller (standard library only).

qelvex_list(value)                         a list, or a comma-separated string, as a list
qelvex_argv(command)                       the words of a command line, split as a shell would
qelvex_report_devices(status_json)         the adapters of one discovery report, as qelvex-status read it
qelvex_catalog_models(check_json)          adapter keys that the catalog's elements name, from qelvex-check
qelvex_discovery_outcome(...)              what one host's discovery gave: ok, skipped or failed
qelvex_judge(host, discovery, check)       the host's record after a discovery, judged
qelvex_discover_args(command, ...)         how the host calls run a discovery
qelvex_read_args(value, check_mode)        the arguments of the host call that reads a host
qelvex_note_read(read, note)               a host's facts after its read: its record, judged, and what the read found
qelvex_read_notes(hosts, hostvars)         those facts of each host of a batch whose read came back
qelvex_report_select(xml_text, actions, skip)  a report that selects only what is to be written
qelvex_plan(outcome, actions, pending, check)  per adapter: running -> offered and what is done
qelvex_update_outcome(rc, before, after)   the result of one deferred update, from the run records
qelvex_activation(status, expected)        the activation of written firmware, from the run records
qelvex_with_activation(devices, status)    devices with their activation (and, after a reboot, running version)
qelvex_kept_reports(hosts, hostvars)       the reports of a batch's discoveries, as the controller keeps them
qelvex_fleet_rows(fleet, previous_csv)     summary rows of a fleet merged with the previous summary's
qelvex_serial(value)                       qelvex_serial checked: a number, a percentage, or a list of them
qelvex_batches(serial, hosts)              the batch sizes of a play of that many hosts under serial
qelvex_closing(fleet, hosts_all, batch, serial)  the rollout's closing line and whether it failed
qelvex_failure(record, closing)            what a host that fails at the end of a play says
qelvex_summary(rows, 'csv'|'md')           the summary as CSV or as Markdown
qelvex_bundle_manifest(path)               "sha256  ./nic_fw/relpath" lines of a bundle directory
qelvex_bundle_manifests(paths)             those lines of each bundle named, by path
qelvex_deb_versions(paths)                 the version of each package file named, by path
qelvex_key_files(paths)                    name and text of each trusted key file on the controller
qelvex_tag_selected(tags, run, skip)       whether a step of one of these tags runs under --tags/--skip-tags
qelvex_bundle_stop(read, stage, ...)       why the bundle step cannot go on, or ""

Every filter takes time linear in what it is given: the summary of n hosts
reads each host's record once.
"""

import csv
import hashlib
import io
import json
import os
import re
import shlex
import subprocess

COLUMNS = ("host", "address", "product", "running", "offered", "action", "reboot_pending", "activation", "status",
           "read_at", "playbook")
HEADINGS = ("Host", "Adapter address", "Product", "Running version", "Offered version",
            "Recommended action", "Reboot pending", "Activation", "Status", "Last read", "Playbook")
# The reason qelvex records for a discovery whose bus has no fabric-class
# device at all (else "no Dediv adapter found").
NO_FABRIC_REASON = "no fabric adapter found"
# Results of an adapter in the run records that mean a write was tried and failed.
FAILED_RESULTS = ("failed", "stopped", "not-probed")


def qelvex_list(value):
    """A list as given, or a comma-separated string split into a list (blank
    items dropped): what `-e name=a,b` gives for a list variable."""
    if value is None:
        return []
    if isinstance(value, str):
        return [item.strip() for item in value.split(",") if item.strip()]
    return [str(item) for item in value]


def qelvex_argv(command):
    """The words of a command line such as qelvex_check_command, split as a
    shell splits them (quotes kept together), for argv and for `which`."""
    if isinstance(command, (list, tuple)):
        return [str(w) for w in command]
    return shlex.split(str(command or ""))


def _model(key):
    """An adapter key of qelvex ("VENID-DEVID-SUBVENID-SUBDEVID-type") with
    its type in lower case, as the catalog's models list it."""
    parts = str(key or "").split("-", 4)
    return "-".join(parts[:4] + [p.lower() for p in parts[4:]])


def qelvex_report_devices(status_json):
    """One dict per adapter of the discovery report that `qelvex-status
    --json --report` read (those with a recommended action), by address."""
    doc = _status_doc(status_json) or {}
    devices = []
    for a in doc.get("adapters") or []:
        if a.get("action") is None:
            continue
        devices.append({
            "address": a.get("address") or "",
            "product": a.get("product") or "",
            "running": a.get("running_version") or "",
            "offered": a.get("offered_version") or "",
            "action": a.get("action") or "",
            "model": _model(a.get("model")),
        })
    return devices


def qelvex_catalog_models(check_json):
    """The adapter models (VENID-DEVID-SUBVENID-SUBDEVID-type) that the
    catalog's elements name, as `qelvex-check --json` lists them whatever
    their attribute order. Compared with what qelvex reads, it tells a model
    the bundle has no entry for from one whose entries qelvex cannot read."""
    doc = _status_doc(check_json) or {}
    return sorted(doc.get("catalog_models") or [])


def _finding_lines(check, least="info"):
    """Findings of `qelvex-check --json` as "code: message (severity, file:line)",
    errors first: the code and the reason lead. least="warning" leaves out
    the findings of severity info."""
    try:
        doc = json.loads(check) if isinstance(check, str) else (check or {})
    except ValueError:
        return [str(check)] if check else []
    lines = []
    findings = doc.get("findings") or []
    if least != "info":
        findings = [f for f in findings if f.get("severity") != "info"]
    for f in sorted(findings, key=lambda f: f.get("severity") != "error"):
        where = f.get("file", "")
        if f.get("line"):
            where += ":%s" % f["line"]
        lines.append("%s: %s (%s%s)" % (f.get("code", ""), f.get("message", ""), f.get("severity", ""),
                                        ", " + where if where else ""))
    return lines


def qelvex_discovery_outcome(rc, report_written, status_json, check_json=""):
    """What one host's `qelvex -d` gave:
    {'status': 'ok'|'skipped'|'failed', 'reason', 'devices': [...]}.
    status_json: `qelvex-status --json` read after it (with `--report` on
    the new report, when it wrote one), its output or the host call's
    {rc, stdout, stderr} of it;
    check_json: `qelvex-check --json` of the bundle, whose catalog models and
    findings it reads. skipped: no adapter (qelvex-status's no_adapter of
    this discovery: no fabric adapter, or none of Dediv), or only adapter
    models the bundle has no entry for. failed: discovery failed, or
    the catalog names a model of the host that qelvex reads no entry for (a
    qelvex-check finding such as attribute order takes it away)."""
    rc = int(rc)
    stderr = ""
    if isinstance(status_json, dict) and "stdout" in status_json:  # the host call's {rc, stdout, stderr}
        stderr, status_json = status_json.get("stderr") or "", status_json.get("stdout") or ""
    if report_written:
        status = _status_doc(status_json)
        if status is None:
            why = ([l for l in stderr.splitlines() if l.strip()] or ["qelvex-status gave no reading of it"])[-1]
            return {"status": "failed", "reason": "discovery report unreadable: %s" % why, "devices": []}
        devices = qelvex_report_devices(status)
        if not devices:
            return {"status": "failed", "reason": "discovery report without adapters", "devices": []}
        models = {m.lower() for m in qelvex_catalog_models(check_json)}
        lost = []
        for d in devices:
            d["reboot_pending"] = False
            if d["action"] == "Nothing":
                d["result"] = "no entry in the bundle for " + d["model"]
                if d["model"].lower() in models:
                    lost.append(d)
            else:
                d["result"] = ""
        if lost:
            reason = ["the catalog names adapter model %s (adapter %s), but qelvex reads no entry for it"
                      % (d["model"], d["address"]) for d in lost]
            findings = _finding_lines(check_json)
            if findings:
                reason.append("qelvex-check findings: " + "; ".join(findings))
            for d in lost:
                d["result"] = "no entry readable for " + d["model"]
            return {"status": "failed", "reason": "; ".join(reason), "devices": devices}
        if all(d["action"] == "Nothing" for d in devices):
            return {"status": "skipped",
                    "reason": "no entry in the bundle for adapter model "
                              + ", ".join(sorted({d["model"] for d in devices})),
                    "devices": devices}
        return {"status": "ok", "reason": "", "devices": devices}
    # No adapter is what qelvex recorded of this discovery (qelvex-status:
    # no_adapter, with the exit status just seen), and its recorded reason
    # tells a bus without any fabric-class device from one whose fabric
    # adapters are of other makers.
    status = _status_doc(status_json) or {}
    last = status.get("last_discovery") or {}
    if rc == 2 and status.get("no_adapter") and last.get("exit_status") == rc:
        no_fabric = last.get("reason") == NO_FABRIC_REASON
        return {"status": "skipped", "reason": "no fabric adapter" if no_fabric else "no Dediv adapter", "devices": []}
    return {"status": "failed",
            "reason": "qelvex -d exited with status %d%s" % (rc, ", but wrote no report" if rc == 0 else ""),
            "devices": []}


def qelvex_judge(host, discovery, check=None):
    """The host's record qelvex_host after a discovery that a host call ran
    (None: none ran, the record stays): its status, reason and adapters as
    qelvex_discovery_outcome judges them, and for a failed discovery the
    step "discover" and a reason led by qelvex's own, the exit status after. check: the host call's result of
    qelvex-check on the bundle, whose catalog models and findings it reads
    (else the check that the discovery call ran for an unmatched adapter).
    Only a host whose status is still ok is judged."""
    host = dict(host or {})
    if not isinstance(discovery, dict) or host.get("status") != "ok":
        return host
    checked = (check or {}).get("stdout") or (discovery.get("catalog_check") or {}).get("stdout") or ""
    outcome = qelvex_discovery_outcome(discovery.get("rc", 1), discovery.get("report") is not None,
                                       discovery.get("status"), checked)
    host.update(outcome)
    if outcome["status"] == "failed":
        host["step"] = "discover"
        if discovery.get("reason"):
            host["reason"] = "%s (%s)" % (discovery["reason"], outcome["reason"])
    return host


def _flag(value):
    """A boolean variable's value as Ansible's bool filter reads it."""
    if isinstance(value, str):
        return value.strip().lower() in ("1", "true", "yes", "on", "y", "t")
    return bool(value)


def qelvex_discover_args(command, report, log_tail, status_command, updates, check_mode, state_dir, tmp_dir):
    """How the host calls run a discovery (their argument discover), from
    the role's variables: qelvex_command, the report's name and the lines of
    the event log kept; the reader of its records (qelvex-status), which
    update.yml (updates) also runs for the run's records, and in check mode
    the checker of the report the update would write; and what a check-mode
    preview covers, so that its discovery writes nothing on the host:
    qelvex's state directory (an overlay) and the temporary directory (a
    tmpfs)."""
    updates = _flag(updates)
    return {"command": command, "report": report, "log_tail": int(log_tail),
            "reason_command": status_command, "status_command": status_command if updates else "",
            "check_report": bool(_flag(check_mode) and updates), "state_dir": state_dir, "tmp_dir": tmp_dir}


def qelvex_read_args(value, check_mode=False):
    """The arguments of the host call that reads a host (reach.yml), from
    the role's variables (value(name): a variable's value): the installed
    package is read where the install step runs or the play only reads; the
    live bundle is compared with the controller's (the digest of its
    checksums) and the trusted keys put in place where the bundle step runs;
    the timers are read where the install step enables them; and the
    discovery runs where the discover step does, in check mode only with the
    bundle step, whose preview it runs with."""
    step = {name: _flag(on) for name, on in value("qelvex_step").items()}
    start = value("qelvex_start")
    deb, bundle = str(value("qelvex_deb") or ""), str(value("qelvex_bundle") or "")
    args = {
        "workdir": value("qelvex_workdir"),
        "read_package": step["install"] or _flag(value("qelvex_reads_only")),
        "deb_version": start["deb_versions"].get(deb, "") if step["install"] and deb else "",
        # (A host without qelvex_bundle is stopped by the check of its variables.)
        "digest": (hashlib.sha256(start["bundle_sums"][bundle].encode()).hexdigest()
                   if step["bundle"] and bundle.strip() else ""),
        "checker": qelvex_argv(value("qelvex_check_command")),
        "keys": qelvex_key_files(value("qelvex_trusted_keys")) if step["bundle"] else [],
        "keys_dir": value("qelvex_keys_dir"),
        "lock_file": value("qelvex_lock_file"),
        "lock_timeout": value("qelvex_lock_timeout"),
        "preview_parent": value("qelvex_preview_parent"),
        "timers": (qelvex_list(value("qelvex_timer_units"))
                   if step["install"] and _flag(value("qelvex_discover_timers")) else []),
    }
    if step["discover"] and (step["bundle"] or not check_mode):
        args["discover"] = qelvex_discover_args(
            value("qelvex_command"), value("qelvex_report"), value("qelvex_log_tail_lines"), value("qelvex_status_command"),
            value("qelvex_play_updates") or False, check_mode, value("qelvex_state_dir"), value("qelvex_tmp_dir"))
    return args


def qelvex_note_read(read, note):
    """What the host call that read a host (read: its result) says of the
    host: its record qelvex_host, with what the read says of the package
    and, in check mode, of what a run would do, judged with the read's
    discovery (qelvex_judge); the installed version; the directory qelvex
    runs in (the preview's in check mode); and the preview left to remove.
    note: record (the host's record as the play started it), workdir,
    check_mode, step (install, bundle and discover: the steps that run),
    reads_only (a play that changes nothing), deb and deb_version (the
    package's file name, or "", and its version), and discovers and
    updates (what the play does). 'leaves': the play is done with the host
    (a play that discovers and does not update, discover.yml, when the host
    is current and its discovery went well)."""
    record = dict(note["record"])
    step = {name: _flag(on) for name, on in (note.get("step") or {}).items()}
    installed = read.get("installed_version") or ""
    check_mode = bool(note.get("check_mode"))
    if check_mode and step.get("install") and not installed:
        # Check mode on a host without qelvex: it would be installed, and
        # is previewed no further.
        status = "skipped"
        reason = ("qelvex is not installed: it would be installed from %s (%s)" % (note["deb"], note.get("deb_version", ""))
                  if note.get("deb") else "qelvex is not installed and qelvex_deb is empty")
    elif check_mode and step.get("discover") and not step.get("bundle"):
        # A preview of the discovery alone has no bundle.
        status, reason = "failed", "check mode previews the controller's bundle: run the bundle step too (tag bundle)"
    elif _flag(note.get("reads_only")) and not installed:
        status, reason = "failed", ("qelvex is not installed; discover.yml reads and installs nothing"
                                    " (with -e qelvex_prepare=true it installs qelvex_deb)")
    else:
        status, reason = record.get("status"), record.get("reason", "")
    record.update(status=status, reason=reason, step="reach" if status == "failed" else "")
    record = qelvex_judge(record, read.get("discovery"), read.get("check"))
    preview = read.get("preview") or ""
    return {
        "qelvex_host": record,
        "qelvex_dir": preview or note["workdir"],
        "qelvex_preview": {"path": preview} if preview and not read.get("preview_removed") else {},
        # Nothing is left to prepare on the host, and its discovery ran and
        # went well: a play that only discovers is done with it.
        "leaves": bool(_flag(note.get("discovers")) and not _flag(note.get("updates")) and read.get("current")
                       and not check_mode and record.get("status") == "ok" and read.get("discovery") is not None),
    }


def qelvex_read_notes(hosts, hostvars):
    """[{'host', 'facts'}] for each host of hosts whose read came back: what
    the read's result says of the host (qelvex_note_read, in its 'note')
    with the check of its live bundle and its discovery (None: none ran),
    or for a host not reached its record as the play started it with the
    status unreachable and the connection's message. A host whose read
    failed is left out: the block's rescue notes it."""
    notes = []
    for host in hosts:
        read = hostvars[host].get("qelvex_read") or {}
        if read.get("unreachable"):
            record = dict(hostvars[host].get("qelvex_host") or {})
            record.update(status="unreachable", reason=read.get("msg") or "unreachable", step="")
            facts = {"qelvex_host": record, "qelvex_dir": "", "qelvex_preview": {}}
        elif isinstance(read.get("note"), dict):
            facts = {name: read["note"][name] for name in ("qelvex_host", "qelvex_dir", "qelvex_preview")}
        else:
            continue
        facts.update(qelvex_check=read.get("check") or {}, qelvex_discovery=read.get("discovery"))
        notes.append({"host": host, "facts": facts})
    return notes


_DEVICE = re.compile(r"<device>.*?</device>", re.S)
_DEVICE_ID = re.compile(r"""<device_id\s+value\s*=\s*"([^"]*)"\s*/>""")
_ACTION = re.compile(r"""(<action\s+value\s*=\s*")([^"]*)(")""")


def qelvex_report_select(xml_text, actions, skip=()):
    """The report with the action of every device set to "Nothing" unless
    it is one of actions and the device's address is not in skip. The rest
    of the text is kept byte for byte."""
    actions = set(qelvex_list(actions))
    skip = set(skip or [])

    def select(m):
        block = m.group(0)
        address = _DEVICE_ID.search(block)
        address = address.group(1) if address else ""

        def action(a):
            keep = a.group(2) in actions and address not in skip
            return a.group(0) if keep else a.group(1) + "Nothing" + a.group(3)
        return _ACTION.sub(action, block)
    return _DEVICE.sub(select, xml_text)


def _status_doc(text):
    if not text:
        return None
    try:
        doc = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def qelvex_pending(status_json):
    """Addresses of the adapters whose written firmware waits for a reboot,
    from `qelvex-status --json`."""
    doc = _status_doc(status_json) or {}
    return [a.get("address") for a in doc.get("adapters") or [] if a.get("reboot_pending")]


def _activation_text(adapter):
    """What the summary's Activation column shows of one adapter of
    `qelvex-status --json`."""
    state = adapter.get("activation")
    if state == "failed":
        return "failed: expected %s, running %s" % (adapter.get("expected_version") or "?",
                                                   adapter.get("running_version") or "?")
    return {None: "", "pending-reboot": "pending reboot"}.get(state, str(state))


def qelvex_activation(status_json, expected=()):
    """The activation of written firmware after a reboot, from
    `qelvex-status --json` read after a discovery: {'known', 'failed':
    ["<address>: <expected> was written, but <running> runs ..."],
    'unverified': [addresses of `expected` not settled by the discovery]}.
    Records that cannot be read settle nothing. known is False only when
    they give no activation at all (a qelvex without it)."""
    doc = _status_doc(status_json)
    adapters = (doc or {}).get("adapters") or []
    result = {"known": doc is None or all("activation" in a for a in adapters), "failed": [], "unverified": []}
    if not result["known"]:
        return result
    by_address = {a.get("address"): a for a in adapters}
    for a in adapters:
        if a.get("activation") == "failed":
            result["failed"].append("%s: %s was written, but %s runs after the reboot: the firmware did not activate" % (
                a.get("address"), a.get("expected_version") or "?", a.get("running_version") or "?"))
    for address in expected:
        a = by_address.get(address)
        if a is None or a.get("activation") not in ("activated", "failed"):
            result["unverified"].append(address)
    return result


def qelvex_with_activation(devices, status_json, running=False):
    """The devices of a host's record, each with 'activation' (the summary's
    text) from `qelvex-status --json`; with running, also the running
    version the records know (after a reboot the report's is stale)."""
    doc = _status_doc(status_json) or {}
    by_address = {a.get("address"): a for a in doc.get("adapters") or []}
    out = []
    for d in devices or []:
        d = dict(d)
        a = by_address.get(d.get("address"))
        if a is not None:
            d["activation"] = _activation_text(a)
            if running and a.get("running_version"):
                d["running"] = a["running_version"]
        out.append(d)
    return out


def qelvex_plan(outcome, actions, pending=(), check_json=""):
    """Per adapter of a discovery outcome: what the update does with it.
    [{'address', 'product', 'running', 'offered', 'action', 'take', 'write'}],
    'write' true for the adapters qelvex -su is to write. check_json, the
    output of `qelvex-check --json --report`, names the images or the reason
    it would not write."""
    actions = set(qelvex_list(actions))
    pending = set(pending or [])
    plan = {}
    try:
        doc = json.loads(check_json) if check_json else {}
        for p in doc.get("plan") or []:
            plan.setdefault(p.get("device"), p)
    except ValueError:
        pass
    out = []
    for d in (outcome or {}).get("devices") or []:
        write = False
        if d["action"] == "Nothing":
            take = d.get("result") or "nothing: no entry in the bundle"
        elif d["address"] in pending:
            take = "skip: the firmware written before waits for a reboot"
        elif d["action"] not in actions:
            take = "leave: %s is not in qelvex_update_actions" % d["action"]
        else:
            p = plan.get(d["address"])
            if p is not None and not p.get("flashed"):
                take = "would fail: " + (p.get("reason") or "qelvex would not write it")
            else:
                write = True
                images = [i for i in (p or {}).get("images") or [] if i]
                take = "write " + d["offered"] + (" (" + ", ".join(images) + ")" if images else "")
        out.append({"address": d["address"], "product": d["product"], "running": d["running"],
                    "offered": d["offered"], "action": d["action"], "take": take, "write": write})
    return out


def qelvex_plan_lines(plan):
    return ["%s %s: %s -> %s (%s): %s" % (p["address"], p["product"] or "(no product)", p["running"],
                                          p["offered"] or "none", p["action"], p["take"]) for p in plan]


def qelvex_versions_text(plan, written=None):
    """One line per adapter with the version it runs, or, for the addresses
    in written, the version written to it: the two sides of --diff."""
    written = set(written or [])
    return "".join("%s %s\n" % (p["address"], p["offered"] if p["address"] in written else p["running"])
                   for p in plan)


def qelvex_format(item, fmt):
    """fmt.format(**item), for lines made of a list of dicts."""
    return fmt.format(**item)


def qelvex_update_outcome(rc, before_json, after_json, selected):
    """The result of one `qelvex -su`, judged by its exit status and the run
    records (`qelvex-status --json` before and after it):
    {'failed', 'changed', 'flashed': [addresses], 'failed_adapters':
    [{'address', 'images', 'reason'}], 'reboot_pending', 'notes': [...]}.
    selected: the addresses the report selected for writing."""
    rc = int(rc)
    selected = list(selected or [])
    before = _status_doc(before_json) or {}
    after = _status_doc(after_json)
    result = {"failed": rc != 0, "changed": False, "flashed": [], "failed_adapters": [],
              "reboot_pending": False, "notes": []}
    if after is None:
        # A qelvex without run records: the exit status alone decides, and
        # status 0 says every selected adapter was written.
        if rc == 0:
            result["flashed"] = selected
        result["changed"] = bool(result["flashed"])
        result["reboot_pending"] = result["changed"]
        result["notes"].append("no run records (qelvex-status --json gave nothing): judged by the exit status only")
        return result
    run = after.get("last_run") or {}
    old_id = (before.get("last_run") or {}).get("run_id")
    result["reboot_pending"] = bool(after.get("reboot_pending"))
    if not run or run.get("run_id") == old_id:
        result["failed"] = True
        result["notes"].append("the update left no run record")
        return result
    for a in after.get("adapters") or []:
        if a.get("last_run_id") != run.get("run_id"):
            continue
        if a.get("last_result") == "flashed":
            result["flashed"].append(a.get("address"))
        elif a.get("last_result") in FAILED_RESULTS:
            result["failed_adapters"].append({
                "address": a.get("address"),
                "images": ", ".join(i.get("name", "") for i in a.get("images") or []),
                "reason": a.get("reason") or a.get("last_result")})
    if not run.get("finished", True):
        result["notes"].append("the run did not finish: %s" % (run.get("stop_reason") or "no reason recorded"))
        result["failed"] = True
    result["changed"] = bool(result["flashed"])
    result["failed"] = result["failed"] or bool(result["failed_adapters"])
    return result


def qelvex_fleet(hosts, hostvars):
    """[{'host', 'state'}] of the hosts, with the record each left in
    qelvex_host (None: not reached). One look-up per host."""
    fleet = []
    for host in hosts:
        try:
            state = hostvars[host].get("qelvex_host")
        except KeyError:
            state = None
        fleet.append({"host": host, "state": dict(state) if state else None})
    return fleet


def qelvex_kept_reports(hosts, hostvars):
    """{'<host>.xml': report text, or None where the discovery wrote none}
    for each host of hosts that ran a discovery (qelvex_discovery), for
    keep_files.py: what the controller keeps of a batch's discoveries."""
    reports = {}
    for host in hosts:
        discovery = hostvars[host].get("qelvex_discovery")
        if isinstance(discovery, dict):
            reports["%s.xml" % host] = discovery.get("report")
    return reports


def _previous_rows(previous_csv):
    """The rows of an earlier fleet-summary.csv, by host; rows of a summary
    of another layout (older columns) are read by their column names."""
    by_host = {}
    try:
        for row in csv.DictReader(io.StringIO(previous_csv or "")):
            if row.get("host"):
                by_host.setdefault(row["host"], []).append({c: row.get(c) or "" for c in COLUMNS})
    except csv.Error:
        return {}
    return by_host


def qelvex_fleet_rows(fleet, previous_csv=""):
    """fleet: [{'host', 'state': {'status', 'reason', 'reboot_pending',
    'devices': [...], 'read_at', 'playbook'}}]. A host with adapters gives one
    row per adapter; any other host one row with its status and reason.

    The summary accumulates across runs: the rows of previous_csv (the
    summary written before) are kept for every host not in fleet. A host of
    fleet that was not reached, or that failed before its adapters were
    read, keeps its earlier adapter rows (with the time they were read),
    under its status of this run. A host that failed after its adapters were
    read says so in each adapter's row. Rows are sorted by host, then
    address."""
    previous = _previous_rows(previous_csv)
    rows = []
    seen = set()
    for entry in fleet:
        host = str(entry["host"])
        seen.add(host)
        state = entry.get("state") or {}
        status = state.get("status") or "not reached"
        reason = state.get("reason") or ""
        step = state.get("step") or ""
        host_status = status + (" at " + step if status == "failed" and step else "") + (": " + reason if reason else "")
        devices = state.get("devices") or []
        read_at, playbook = state.get("read_at", ""), state.get("playbook", "")
        if not devices:
            earlier = [r for r in previous.get(host, []) if r["address"]]
            if earlier and status in ("not reached", "failed", "unreachable"):
                for r in earlier:
                    before = r["status"]
                    rows.append(dict(r, status=host_status + ("; before: " + before if before else "")))
                continue
            rows.append(dict(dict.fromkeys(COLUMNS, ""), host=host, status=host_status,
                             reboot_pending="yes" if state.get("reboot_pending") else "",
                             read_at=read_at if state else "", playbook=playbook if state else ""))
            continue
        for d in devices:
            result = d.get("result") or ""
            if status == "failed":
                if not result:
                    result = host_status
                elif not result.startswith("failed"):
                    result = "%s; host %s" % (result, host_status)
            rows.append({"host": host, "address": d.get("address", ""), "product": d.get("product", ""),
                         "running": d.get("running", ""), "offered": d.get("offered", ""),
                         "action": d.get("action", ""),
                         "reboot_pending": "yes" if d.get("reboot_pending") else "no",
                         "activation": d.get("activation", ""),
                         "status": result or status, "read_at": read_at, "playbook": playbook})
    for host, earlier in previous.items():
        if host not in seen:
            rows.extend(earlier)
    rows.sort(key=lambda r: (r["host"], r["address"]))
    return rows


_SERIAL_STEP = re.compile(r"^(?:[0-9]+|[0-9]+(?:\.[0-9]+)?%)$")


def qelvex_serial(value):
    """qelvex_serial as the play's serial keyword takes it: a number of
    hosts, a percentage ("25%"), or a list of them whose last one repeats
    (a canary: [1, "100%"]). A comma-separated string ("1,100%", as -e
    qelvex_serial=1,100% gives it) is taken as a list. Anything else stops
    the play with a message that shows the accepted forms."""
    steps = qelvex_list(value) if isinstance(value, str) and "," in value else value
    items = steps if isinstance(steps, (list, tuple)) else [steps]
    bad = [s for s in items if isinstance(s, bool) or not _SERIAL_STEP.match(str(s).strip())]
    if not items or bad:
        raise ValueError(
            "qelvex_serial must be a number of hosts, a percentage or a list of them, such as 1, 25%% or, for a "
            "canary host then all others, -e '{\"qelvex_serial\": [1, \"100%%\"]}' (or -e qelvex_serial=1,100%%);"
            " got %r" % (value,))
    items = [int(s) if str(s).strip().isdigit() else str(s).strip() for s in items]
    return items if isinstance(steps, (list, tuple)) else items[0]


def qelvex_batches(serial, hosts):
    """The sizes of the batches in which a play of `hosts` hosts runs under
    `serial` (a number, a percentage, or a list of them whose last one
    repeats), as Ansible cuts them; [hosts] for 0 or nothing."""
    hosts = int(hosts)
    steps = serial if isinstance(serial, (list, tuple)) else [serial]
    steps = [s for s in steps if s not in (None, "")] or [0]
    sizes, left, i = [], hosts, 0
    while left > 0:
        step = str(steps[min(i, len(steps) - 1)]).strip()
        size = int(hosts * float(step[:-1]) / 100) if step.endswith("%") else int(step)
        size = left if size <= 0 else min(max(size, 1), left)
        sizes.append(size)
        left -= size
        i += 1
    return sizes


def qelvex_closing(fleet, hosts_all, batch, serial=0):
    """The closing line of a play: "stopped after batch N of M: X failed
    (names), Y not reached" (a host that never ran, or was unreachable),
    with 'failed': whether any host failed or was not reached, and
    'failing': the hosts of the batch that fail at the play's end: those
    that failed, or where none failed but one was not reached, the batch's
    first host, so that the play's exit status is not 0. fleet as
    qelvex_fleet gives it; hosts_all: every host of the play in order;
    batch: the hosts of the batch that just ran."""
    hosts_all = list(hosts_all or [])
    sizes = qelvex_batches(serial, len(hosts_all))
    last = max([hosts_all.index(h) for h in batch or [] if h in hosts_all] or [len(hosts_all) - 1])
    done, n = 0, 0
    for n, size in enumerate(sizes, 1):
        done += size
        if done > last:
            break
    states = {str(e["host"]): (e.get("state") or {}) for e in fleet}
    failed = [h for h in hosts_all if states.get(h, {}).get("status") == "failed"]
    unreached = [h for h in hosts_all if states.get(h, {}).get("status") in (None, "unreachable")]
    line = "%s after batch %d of %d: %d failed%s, %d not reached" % (
        "stopped" if failed or unreached or n < len(sizes) else "finished", n, len(sizes), len(failed),
        " (%s)" % ", ".join(failed) if failed else "", len(unreached))
    failing = [h for h in batch or [] if states.get(h, {}).get("status") == "failed"]
    if unreached and not failed and batch:
        failing = [batch[0]]
    return {"line": line, "failed": bool(failed or unreached), "failing": failing}


def qelvex_failure(record, closing=None):
    """What a host that fails at the end of a play says: "failed at STEP:
    REASON" for a host whose record failed, then the play's closing line
    (closing: qelvex_closing's, when the play has one); the closing line
    alone for the host that carries a host not reached."""
    record, closing = record or {}, closing or {}
    if record.get("status") != "failed":
        return closing.get("line", "")
    step = record.get("step") or ""
    return [("failed at %s: " % step if step else "") + str(record.get("reason", ""))] + (
        [closing["line"]] if closing.get("line") else [])


def qelvex_failed_step(tags):
    """The step of the role in which a task failed, from its tags."""
    for step in ("install", "bundle", "discover", "update", "reboot"):
        if step in (tags or []):
            return step
    return "reach"


def _markdown_cell(text):
    return str(text).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")


def _version_key(version):
    parts = []
    for p in str(version).split("."):
        parts.append((0, int(p), "") if p.isdigit() else (1, 0, p))
    return parts


def qelvex_summary(rows, fmt):
    if fmt == "csv":
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(COLUMNS)
        for row in rows:
            writer.writerow([row[c] for c in COLUMNS])
        return out.getvalue()
    if fmt == "md":
        hosts = {}
        versions = {}
        adapters = 0
        for r in rows:
            hosts.setdefault(r["host"], r["status"] if not r["address"] else "")
            if r["address"]:
                adapters += 1
                versions[r["running"]] = versions.get(r["running"], 0) + 1
        lines = ["# Fleet firmware summary", "", "| Running version | Adapters |", "|---|---|"]
        for v in sorted(versions, key=_version_key):
            lines.append("| %s | %d |" % (_markdown_cell(v or "unknown"), versions[v]))
        without = sorted(h for h, s in hosts.items() if s)
        failed = sorted({r["host"] for r in rows if r["status"].startswith("failed") or "host failed" in r["status"]})
        unreached = sorted({r["host"] for r in rows if r["status"].startswith(("not reached", "unreachable"))})
        pending = sorted({r["host"] for r in rows if r["reboot_pending"] == "yes"})
        lines += ["",
                  "%d hosts, %d adapters. %d hosts without adapters listed%s. Reboot pending on %d hosts%s." % (
                      len(hosts), adapters, len(without),
                      ": " + ", ".join("%s (%s)" % (h, hosts[h]) for h in without) if without else "",
                      len(pending), ": " + ", ".join(pending) if pending else ""),
                  "Failed: %d hosts%s. Not reached: %d hosts%s." % (
                      len(failed), ": " + ", ".join(failed) if failed else "",
                      len(unreached), ": " + ", ".join(unreached) if unreached else ""),
                  "",
                  "| " + " | ".join(HEADINGS) + " |",
                  "|" + "---|" * len(HEADINGS)]
        for row in rows:
            lines.append("| " + " | ".join(_markdown_cell(row[c]) for c in COLUMNS) + " |")
        return "\n".join(lines) + "\n"
    raise ValueError("qelvex_summary: format is csv or md, not %r" % (fmt,))


def qelvex_bundle_manifest(path):
    """sha256sum lines ("<hex>  ./nic_fw/<relative path>") of every regular
    file below path, sorted, for `sha256sum --check` in the directory that
    holds the copied bundle as nic_fw/. An empty path is an error: the
    bundle must be given."""
    if not str(path or "").strip():
        raise ValueError("qelvex_bundle (a nic_fw/ directory on the controller) must be set")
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


def _distinct_paths(paths):
    """The paths given, each once, in order, blank ones left out."""
    return list(dict.fromkeys(str(p) for p in (paths or []) if p is not None and str(p).strip()))


def qelvex_bundle_manifests(paths):
    """{path: qelvex_bundle_manifest(path)} for each distinct path given
    (blank ones left out): a play's bundles, each hashed once."""
    return {p: qelvex_bundle_manifest(p) for p in _distinct_paths(paths)}


def qelvex_deb_versions(paths):
    """{path: version} of each distinct package file given (blank ones left
    out), read with dpkg-deb on the controller."""
    versions = {}
    for path in _distinct_paths(paths):
        done = subprocess.run(["dpkg-deb", "--field", os.path.expanduser(path), "Version"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
        if done.returncode != 0:
            raise ValueError("qelvex_deb %s: dpkg-deb could not read its version: %s"
                             % (path, done.stderr.strip() or "exit status %d" % done.returncode))
        versions[path] = done.stdout.strip()
    return versions


def qelvex_key_files(paths):
    """Each trusted key file on the controller as {name, content}: the host
    call compares and installs them (public keys, a few lines each)."""
    keys = []
    for path in qelvex_list(paths):
        with open(os.path.expanduser(path), "rb") as f:
            keys.append({"name": os.path.basename(path), "content": f.read().decode()})
    return keys


def qelvex_tag_selected(tags, run_tags, skip_tags):
    """Whether a step tagged with any of tags runs, given the play's
    ansible_run_tags and ansible_skip_tags."""
    tags = qelvex_list(tags)
    run_tags, skip_tags = set(run_tags or ["all"]), set(skip_tags or [])
    if skip_tags & set(tags):
        return False
    return bool(run_tags & {"all", "tagged"} or run_tags & set(tags))


def qelvex_bundle_stop(read, stage, check_command, lock_file, lock_timeout, workdir):
    """Why the bundle step stops a host, from the host calls' results (the
    read of the live bundle, and the staging when there was one), or "" when
    it goes on: the checker missing where keys require it, keys that could
    not be installed, a bundle check with errors, a swap that did not
    happen."""
    read, stage = read or {}, stage or {}
    if read.get("keys_error"):
        return "the trusted keys could not be installed: " + read["keys_error"]
    if read.get("checker_found") is False and read.get("keys_wanted"):
        return "qelvex_trusted_keys is given, but %s is not installed to check the signature" % check_command
    check = stage.get("check") if stage else read.get("check")
    if check and check.get("rc") not in (0, 1):
        return "; ".join(_finding_lines(check.get("stdout", ""), "warning") + list(check.get("stderr_lines", []))
                         + ["%s exited with status %s" % (" ".join(check["cmd"]), check["rc"])])
    rc = stage.get("swap_rc", 0)
    if rc == 3:
        return ("the run lock %s stayed held for %s s (a qelvex run is flashing); the live bundle is unchanged,"
                " the new one waits in %s/nic_fw.staged" % (lock_file, lock_timeout, workdir))
    if rc:
        return "the staged bundle could not be swapped in: " + stage.get("swap_error", "")
    return ""


class FilterModule:
    def filters(self):
        return {
            "qelvex_list": qelvex_list,
            "qelvex_argv": qelvex_argv,
            "qelvex_findings": _finding_lines,
            "qelvex_format": qelvex_format,
            "qelvex_report_devices": qelvex_report_devices,
            "qelvex_catalog_models": qelvex_catalog_models,
            "qelvex_discovery_outcome": qelvex_discovery_outcome,
            "qelvex_judge": qelvex_judge,
            "qelvex_discover_args": qelvex_discover_args,
            "qelvex_read_args": qelvex_read_args,
            "qelvex_note_read": qelvex_note_read,
            "qelvex_read_notes": qelvex_read_notes,
            "qelvex_report_select": qelvex_report_select,
            "qelvex_pending": qelvex_pending,
            "qelvex_plan": qelvex_plan,
            "qelvex_plan_lines": qelvex_plan_lines,
            "qelvex_versions_text": qelvex_versions_text,
            "qelvex_update_outcome": qelvex_update_outcome,
            "qelvex_activation": qelvex_activation,
            "qelvex_with_activation": qelvex_with_activation,
            "qelvex_fleet": qelvex_fleet,
            "qelvex_kept_reports": qelvex_kept_reports,
            "qelvex_fleet_rows": qelvex_fleet_rows,
            "qelvex_batches": qelvex_batches,
            "qelvex_serial": qelvex_serial,
            "qelvex_closing": qelvex_closing,
            "qelvex_failure": qelvex_failure,
            "qelvex_failed_step": qelvex_failed_step,
            "qelvex_summary": qelvex_summary,
            "qelvex_bundle_manifest": qelvex_bundle_manifest,
            "qelvex_bundle_manifests": qelvex_bundle_manifests,
            "qelvex_deb_versions": qelvex_deb_versions,
            "qelvex_key_files": qelvex_key_files,
            "qelvex_tag_selected": qelvex_tag_selected,
            "qelvex_bundle_stop": qelvex_bundle_stop,
        }
