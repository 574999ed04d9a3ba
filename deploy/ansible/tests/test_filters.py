"""The filters of the qelvex role (filter_plugins/qelvex_summary.py) on
their own: python3 -m pytest deploy/ansible/tests."""

import hashlib
import json

import pytest
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "roles", "qelvex", "filter_plugins"))
import qelvex_summary as q  # noqa: E402

def adapter(address, devid, product, action, offered="1.4.0", running="1.2.3"):
    return {"address": address, "product": product or None, "running_version": running, "offered_version": offered,
            "action": action, "model": "DED1-%s-DED1-ABCD-ABCD" % devid, "last_result": None}


def report(*devices):
    """qelvex-status --json read with a report of these adapters; one more
    known from the history alone, which the report does not list."""
    history_only = dict(adapter("0000:01:00.0", "1234", "old", None), action=None, model=None)
    return json.dumps({"schema": 1, "exit_status": 0, "adapters": [adapter(*d) for d in devices] + [history_only]})


known = ("0000:af:00.0", "1234", 'A, "B" | C', "upgrade")
unknown = ("0000:81:00.0", "9999", "", "Nothing")
check = json.dumps({"findings": [{"file": "nic_fw/NICFWData.xml", "line": 3, "severity": "warning",
                                  "code": "attr-order", "message": "m"}],
                    "catalog_models": ["DED1-1234-DED1-ABCD-abcd"]})


def test_lists_and_command_words():
    """Lists from strings, and the words of a command line."""
    assert q.qelvex_list("upgrade") == ["upgrade"]
    assert q.qelvex_list("upgrade, rewrite,") == ["upgrade", "rewrite"]
    assert q.qelvex_list(["downgrade"]) == ["downgrade"] and q.qelvex_list(None) == []
    assert q.qelvex_argv("env A='b c' /x/simhost_cli run -- qelvex-check") == ["env", "A=b c", "/x/simhost_cli", "run", "--", "qelvex-check"]


def test_discovery_outcome():
    """How a host's discovery is judged: ok, skipped or failed, and why."""
    assert q.qelvex_catalog_models(check) == ["DED1-1234-DED1-ABCD-abcd"]
    assert q.qelvex_catalog_models("") == [] and q.qelvex_catalog_models("not json") == []
    # The adapters the report lists, the model's type in lower case.
    devices = q.qelvex_report_devices(report(known, unknown))
    assert [d["address"] for d in devices] == ["0000:af:00.0", "0000:81:00.0"], devices
    assert devices[0] == {"address": "0000:af:00.0", "product": 'A, "B" | C', "running": "1.2.3", "offered": "1.4.0",
                          "action": "upgrade", "model": "DED1-1234-DED1-ABCD-abcd"}, devices
    assert devices[1]["product"] == ""
    # (rc, stdout, report written, status, check) -> (status, start of the reason)
    def none_found(rc=2, no_adapter=True, reason="no Dediv adapter found"):
        return json.dumps({"no_adapter": no_adapter, "last_discovery": {"exit_status": rc, "reason": reason}})
    cases = [
        ((0, True, report(known), check), ("ok", "")),
        ((0, True, report(known, unknown), check), ("ok", "")),
        ((0, True, report(unknown), check), ("skipped", "no entry in the bundle for adapter model DED1-9999-DED1-ABCD-abcd")),
        ((0, True, report(known[:3] + ("Nothing",)), check), ("failed", "the catalog names adapter model DED1-1234-DED1-ABCD-abcd")),
        # Without the catalog's models, a model without an entry is one the bundle lacks.
        ((0, True, report(known[:3] + ("Nothing",)), ""), ("skipped", "no entry in the bundle for adapter model DED1-1234")),
        ((0, True, report(), check), ("failed", "discovery report without adapters")),
        ((0, True, {"rc": 4, "stdout": "", "stderr": "qelvex-status: the report r.xml is not well-formed XML (line 2)\n"},
          check), ("failed", "discovery report unreadable: qelvex-status: the report r.xml is not well-formed XML (line 2)")),
        ((0, True, {"rc": 0, "stdout": report(known), "stderr": ""}, check), ("ok", "")),
        ((0, True, "", check), ("failed", "discovery report unreadable")),
        ((2, False, none_found(reason="no fabric adapter found"), ""), ("skipped", "no fabric adapter")),
        ((2, False, none_found(), ""), ("skipped", "no Dediv adapter")),
        # Adapters of Dediv that could not be probed; a recorded discovery of another run.
        ((2, False, none_found(no_adapter=False), ""), ("failed", "qelvex -d exited with status 2")),
        ((2, False, none_found(rc=0), ""), ("failed", "qelvex -d exited with status 2")),
        ((2, False, "", ""), ("failed", "qelvex -d exited with status 2")),
        ((0, False, "", ""), ("failed", "qelvex -d exited with status 0, but wrote no report")),
    ]
    for args, (status, reason) in cases:
        got = q.qelvex_discovery_outcome(*args)
        assert got["status"] == status and got["reason"].startswith(reason), (args, got)
    lost = q.qelvex_discovery_outcome(0, True, report(known[:3] + ("Nothing",)), check)
    assert "attr-order: m (warning, nic_fw/NICFWData.xml:3)" in lost["reason"], lost
    assert lost["devices"][0]["result"] == "no entry readable for DED1-1234-DED1-ABCD-abcd", lost


def test_judge_records_the_discovery_on_a_host_still_ok():
    """The host's record after a discovery: the outcome, and a failure led by
    qelvex's recorded reason, under the step discover."""
    host = {"status": "ok", "reason": "", "step": "", "devices": [], "read_at": "t"}
    failed = {"rc": 2, "stdout": "", "report": None, "reason": "bundle refused (bundle-expired)",
              "status": {"rc": 2, "stdout": "{}", "stderr": ""}}
    got = q.qelvex_judge(host, failed)
    assert got["status"] == "failed" and got["step"] == "discover" and got["read_at"] == "t", got
    assert got["reason"] == "bundle refused (bundle-expired) (qelvex -d exited with status 2)", got
    assert q.qelvex_judge(host, dict(failed, reason=None))["reason"] == "qelvex -d exited with status 2"
    ok = {"rc": 0, "stdout": "", "report": "<r/>", "status": {"rc": 0, "stdout": report(known), "stderr": ""}}
    got = q.qelvex_judge(host, ok, {"stdout": check})
    assert got["status"] == "ok" and [d["address"] for d in got["devices"]] == ["0000:af:00.0"], got
    # The catalog's models from the check the discovery call ran, where the read ran none.
    lost = dict(ok, status={"rc": 0, "stdout": report(known[:3] + ("Nothing",)), "stderr": ""},
                catalog_check={"rc": 1, "stdout": check})
    assert q.qelvex_judge(host, lost, None)["status"] == "failed"
    # No discovery, or a host already judged: the record stays.
    assert q.qelvex_judge(host, None) == host
    assert q.qelvex_judge(dict(host, status="failed", reason="r"), failed)["reason"] == "r"


def test_report_select_and_plan():
    """Only the chosen actions of adapters not waiting for a reboot stay selected."""
    xml = """<device><device_id value="%s"/><fw_item><action value="%s"/></fw_item></device>"""
    text = "<r>%s</r>" % "".join(xml % (a, act) for a, act in
                                 (("0000:af:00.0", "upgrade"), ("0000:05:00.0", "upgrade"), ("0000:06:00.0", "rewrite")))
    sel = q.qelvex_report_select(text, "upgrade", ["0000:05:00.0"])
    assert sel.count('"Nothing"') == 2 and sel.count('"upgrade"') == 1, sel
    assert len(sel) == len(text) - len("upgrade") - len("rewrite") + 2 * len("Nothing")

    status = report(known, ("0000:05:00.0", "1234", "x", "upgrade"), ("0000:06:00.0", "1234", "x", "rewrite"))
    outcome = q.qelvex_discovery_outcome(0, True, status, check)
    plan = q.qelvex_plan(outcome, ["upgrade"], ["0000:05:00.0"], json.dumps({"plan": [
        {"device": "0000:af:00.0", "flashed": True, "images": ["a.rom", "a.bin"], "reason": ""}]}))
    assert [p["write"] for p in plan] == [True, False, False], plan
    assert q.qelvex_plan_lines(plan)[0].endswith("1.2.3 -> 1.4.0 (upgrade): write 1.4.0 (a.rom, a.bin)"), plan
    assert "reboot" in plan[1]["take"] and "not in qelvex_update_actions" in plan[2]["take"], plan
    assert q.qelvex_versions_text(plan, ["0000:af:00.0"]).splitlines()[0] == "0000:af:00.0 1.4.0"


def test_update_outcome():
    """The update judged by the run records of its own run only."""
    # The update judged by the run records of its own run only.
    def status(run_id, adapters, pending=False):
        return json.dumps({"schema": 1, "last_run": {"run_id": run_id, "finished": True}, "reboot_pending": pending,
                           "adapters": [dict(address=a, last_result=r, last_run_id=i, images=[{"name": "z.rom"}], reason=why)
                                        for a, r, i, why in adapters]})
    before = status("r1", [("0000:81:00.0", "failed", "r1", "old")])
    u = q.qelvex_update_outcome(2, before, status("r2", [("0000:81:00.0", "failed", "r1", "old"),
                                                         ("0000:af:00.0", "failed", "r2", "tool exited 3"),
                                                         ("0000:05:00.0", "flashed", "r2", "")], True),
                                ["0000:af:00.0", "0000:05:00.0"])
    assert u["failed"] and u["changed"] and u["flashed"] == ["0000:05:00.0"] and u["reboot_pending"], u
    assert u["failed_adapters"] == [{"address": "0000:af:00.0", "images": "z.rom", "reason": "tool exited 3"}], u
    u = q.qelvex_update_outcome(0, before, status("r2", [("0000:af:00.0", "failed", "r2", "x")]), ["0000:af:00.0"])
    assert u["failed"] and not u["changed"], u  # status 0 with a failed adapter fails
    u = q.qelvex_update_outcome(0, before, before, ["0000:af:00.0"])
    assert u["failed"] and u["notes"] == ["the update left no run record"], u
    u = q.qelvex_update_outcome(0, "", "", ["0000:af:00.0"])  # a qelvex without run records
    assert not u["failed"] and u["flashed"] == ["0000:af:00.0"] and u["reboot_pending"], u



def test_activation():
    """Activation after a reboot, from the run records."""
    # Activation after a reboot, from the run records.
    def activation(*adapters):
        return json.dumps({"adapters": [dict(address=a, activation=s, expected_version=e, running_version=r)
                                        for a, s, e, r in adapters]})
    after = activation(("0000:af:00.0", "activated", None, "1.4.0"), ("0000:05:00.0", "failed", "1.4.0", "1.2.3"),
                       ("0000:06:00.0", "unverified", None, "1.2.3"), ("0000:07:00.0", None, None, "1.2.3"))
    a = q.qelvex_activation(after, ["0000:af:00.0", "0000:06:00.0"])
    assert a["known"] and a["unverified"] == ["0000:06:00.0"], a
    assert a["failed"] == ["0000:05:00.0: 1.4.0 was written, but 1.2.3 runs after the reboot: the firmware did not activate"], a
    a = q.qelvex_activation("", ["0000:af:00.0"])  # records that cannot be read settle nothing
    assert a["known"] and a["unverified"] == ["0000:af:00.0"] and not a["failed"], a
    assert not q.qelvex_activation(json.dumps({"adapters": [{"address": "x"}]}), ["x"])["known"]  # no activation kept
    devs = q.qelvex_with_activation([{"address": "0000:05:00.0", "running": "1.2.3"}, {"address": "0000:07:00.0"}, {"address": "z"}],
                                    after, True)
    assert [d.get("activation") for d in devs] == ["failed: expected 1.4.0, running 1.2.3", "", None], devs
    assert devs[0]["running"] == "1.2.3" and devs[1]["running"] == "1.2.3", devs


def test_tag_selected():
    """Steps selected by --tags and --skip-tags."""
    # Steps selected by --tags and --skip-tags.
    for tags, run, skip, want in [("install", ["all"], [], True), ("install", ["bundle"], [], False),
                                  (["discover", "update"], ["update"], [], True), ("bundle", ["all"], ["bundle"], False),
                                  ("bundle", ["tagged"], [], True), ("bundle", [], [], True)]:
        assert q.qelvex_tag_selected(tags, run, skip) is want, (tags, run, skip)



def test_bundle_stop():
    """Why the bundle step stops a host; the code and reason lead."""
    # Why the bundle step stops a host, from what the host calls found.
    bad = {"cmd": ["qelvex-check", "--json", "b"], "rc": 2, "stdout": check, "stderr_lines": ["e"]}
    for read, stage, want in [
            ({"live": True, "check": {"rc": 1}}, {}, ""),
            ({"keys_wanted": True, "checker_found": False}, {}, "qelvex_trusted_keys is given, but qelvex-check is not installed"),
            ({"keys_error": "the run lock L stayed held for 1 s"}, {}, "the trusted keys could not be installed: the run lock L"),
            ({"live": True, "check": bad}, {}, "attr-order: m (warning, nic_fw/NICFWData.xml:3); e; qelvex-check --json b exited with status 2"),
            ({"live": False}, {"check": bad, "swap_rc": 0}, "attr-order: m"),
            ({"live": False}, {"check": {"rc": 0}, "swap_rc": 3}, "the run lock L stayed held for 1 s (a qelvex run is flashing); the live"),
            ({"live": False}, {"check": None, "swap_rc": 4, "swap_error": "x"}, "the staged bundle could not be swapped in: x")]:
        got = q.qelvex_bundle_stop(read, stage, "qelvex-check", "L", 1, "/w")
        assert got.startswith(want) and bool(got) == bool(want), (read, stage, got)



def test_summary_rows_and_accumulation():
    """The summary: rows, formats, and what it keeps across runs."""
    # Summary: reasons, reboot pending, counts per running version first.
    fleet = [
        {"host": "b", "state": {"status": "changed", "reboot_pending": True, "read_at": "T1", "playbook": "update.yml", "devices": [
            dict(address="0000:af:00.0", product='A, "B" | C', running="1.2.3", offered="1.4.0", action="upgrade",
                 result="written 1.4.0", reboot_pending=True, activation="pending reboot"),
            dict(address="0000:05:00.0", product="P", running="1.10.0", offered="1.4.0", action="downgrade", result="")]}},
        {"host": "a", "state": {"status": "skipped", "reason": "no fabric adapter", "read_at": "T1", "playbook": "update.yml"}},
        {"host": "d", "state": {"status": "unreachable", "reason": "Failed to connect"}},
        {"host": "c", "state": None},
    ]
    rows = q.qelvex_fleet_rows(fleet)
    assert [(r["host"], r["address"]) for r in rows] == [
        ("a", ""), ("b", "0000:05:00.0"), ("b", "0000:af:00.0"), ("c", ""), ("d", "")], rows
    csv = q.qelvex_summary(rows, "csv").splitlines()
    assert csv[0] == "host,address,product,running,offered,action,reboot_pending,activation,status,read_at,playbook", csv
    assert csv[1] == "a,,,,,,,,skipped: no fabric adapter,T1,update.yml", csv
    assert csv[3] == 'b,0000:af:00.0,"A, ""B"" | C",1.2.3,1.4.0,upgrade,yes,pending reboot,written 1.4.0,T1,update.yml', csv
    assert csv[4] == "c,,,,,,,,not reached,," and csv[5] == "d,,,,,,,,unreachable: Failed to connect,,", csv
    md = q.qelvex_summary(rows, "md").splitlines()
    assert md[2:6] == ["| Running version | Adapters |", "|---|---|", "| 1.2.3 | 1 |", "| 1.10.0 | 1 |"], md
    assert '| b | 0000:af:00.0 | A, "B" \\| C | 1.2.3 | 1.4.0 | upgrade | yes | pending reboot | written 1.4.0 | T1 | update.yml |' in md, md
    assert ("4 hosts, 2 adapters. 3 hosts without adapters listed: a (skipped: no fabric adapter), c (not reached), "
            "d (unreachable: Failed to connect). Reboot pending on 1 hosts: b.") in md, md
    assert "Failed: 0 hosts. Not reached: 2 hosts: c, d." in md, md

    # The summary accumulates: a later run of some hosts keeps the others' rows;
    # a host that failed before its adapters were read keeps them under its
    # failure; one that failed after its write says so in each row.
    before = "\n".join(csv) + "\n"
    later = q.qelvex_fleet_rows([
        {"host": "b", "state": {"status": "failed", "step": "bundle", "reason": "bundle-rollback: serial 4 is older",
                                "read_at": "T2", "playbook": "update.yml"}},
        {"host": "e", "state": {"status": "failed", "step": "reboot: qelvex_pre_reboot_tasks", "reason": "Drain: refused",
                                "read_at": "T2", "playbook": "update.yml", "devices": [
                                    dict(address="0000:81:00.0", running="1.2.3", offered="1.4.0", result="written 1.4.0",
                                         reboot_pending=True)]}}], before)
    got = {(r["host"], r["address"]): r for r in later}
    assert sorted(got) == [("a", ""), ("b", "0000:05:00.0"), ("b", "0000:af:00.0"), ("c", ""), ("d", ""), ("e", "0000:81:00.0")], got
    assert got[("a", "")]["read_at"] == "T1" and got[("b", "0000:af:00.0")]["running"] == "1.2.3", got
    assert got[("b", "0000:af:00.0")]["status"] == "failed at bundle: bundle-rollback: serial 4 is older; before: written 1.4.0", got
    assert got[("e", "0000:81:00.0")]["status"] == (
        "written 1.4.0; host failed at reboot: qelvex_pre_reboot_tasks: Drain: refused"), got
    assert "Failed: 2 hosts: b, e." in q.qelvex_summary(later, "md"), q.qelvex_summary(later, "md")



def test_batches_serial_and_closing_line():
    """Batches, qelvex_serial, and the closing line of a play."""
    # Batches and the closing line of a play.
    for serial, n, sizes in [(1, 3, [1, 1, 1]), ([1, "100%"], 8, [1, 7]), ("25%", 8, [2, 2, 2, 2]), (0, 5, [5]), (2, 5, [2, 2, 1])]:
        assert q.qelvex_batches(serial, n) == sizes, (serial, n, q.qelvex_batches(serial, n))
    assert q.qelvex_serial("1,100%") == [1, "100%"] and q.qelvex_serial("2") == 2 and q.qelvex_serial([1, "50%"]) == [1, "50%"]
    for bad in ["1;100%", "x", [], [1, "a"], True]:
        try:
            q.qelvex_serial(bad)
        except ValueError as e:
            assert "[1, \"100%\"]" in str(e), e
            continue
        raise AssertionError("qelvex_serial took %r" % (bad,))
    hosts = ["h1", "h2", "h3", "h4", "h5"]
    def fleet_of(**states):
        return [{"host": h, "state": {"status": states[h]} if h in states else None} for h in hosts]
    for states, batch, serial, line, failed, failing in [
            (dict(h1="ok", h2="failed", h3="ok"), ["h2", "h3"], [1, 2], "stopped after batch 2 of 3: 1 failed (h2), 2 not reached",
             True, ["h2"]),
            (dict(h1="ok", h2="ok", h3="ok", h4="ok", h5="skipped"), ["h5"], 2, "finished after batch 3 of 3: 0 failed, 0 not reached",
             False, []),
            # h1 failed in its own batch; the last batch has no host to fail.
            (dict(h1="failed", h2="ok", h3="ok", h4="ok", h5="unreachable"), ["h5"], 2,
             "stopped after batch 3 of 3: 1 failed (h1), 1 not reached", True, []),
            # None failed, one not reached: the batch's first host carries the line.
            (dict(h1="ok", h2="ok", h3="ok", h4="ok", h5="unreachable"), ["h5"], 2,
             "stopped after batch 3 of 3: 0 failed, 1 not reached", True, ["h5"])]:
        got = q.qelvex_closing(fleet_of(**states), hosts, batch, serial)
        assert (got["line"], got["failed"], got["failing"]) == (line, failed, failing), (states, got)
    # Who fails at the end, and what each says: the failed hosts of the
    # batch; where none failed but one was not reached, the batch's first.
    closing = q.qelvex_closing(fleet_of(h1="ok", h2="failed", h3="unreachable"), hosts[:3], hosts[:3])
    assert closing["failing"] == ["h2"]
    record = {"status": "failed", "step": "reach", "reason": "r"}
    assert q.qelvex_failure(record, closing) == ["failed at reach: r", closing["line"]]
    assert q.qelvex_failure(dict(record, step=""), None) == ["r"]
    unreached = q.qelvex_closing(fleet_of(h1="ok", h2="ok", h3="unreachable"), hosts[:3], hosts[:3])
    assert unreached["failing"] == ["h1"]
    assert q.qelvex_failure({"status": "ok"}, unreached) == unreached["line"]
    assert q.qelvex_closing(fleet_of(h1="ok"), hosts[:1], hosts[:1])["failing"] == []


def test_bundle_manifest_lists_every_file_and_needs_a_bundle(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.rom").write_bytes(b"rom")
    (tmp_path / "sub" / "b.bin").write_bytes(b"")
    assert q.qelvex_bundle_manifest(str(tmp_path)).splitlines() == [
        "%s  ./nic_fw/a.rom" % hashlib.sha256(b"rom").hexdigest(),
        "%s  ./nic_fw/sub/b.bin" % hashlib.sha256(b"").hexdigest()]
    for empty in ("", "  ", None):
        with pytest.raises(ValueError, match="qelvex_bundle .* must be set"):
            q.qelvex_bundle_manifest(empty)
    # A play's bundles and packages, each read once by path; blank ones
    # (a host without the variable) are left to the check of its variables.
    assert q.qelvex_bundle_manifests([str(tmp_path), "", None, str(tmp_path)]) == {
        str(tmp_path): q.qelvex_bundle_manifest(str(tmp_path))}
    assert q.qelvex_deb_versions(["", None]) == {}
    with pytest.raises(ValueError, match="qelvex_deb .*/none.deb: dpkg-deb could not read its version"):
        q.qelvex_deb_versions([str(tmp_path / "none.deb")])


def read_values(**over):
    """The role's variables as the read of a host takes them (value(name))."""
    v = {"qelvex_workdir": "/w", "qelvex_step": {"install": True, "bundle": True, "discover": True},
         "qelvex_reads_only": False, "qelvex_start": {"bundle_sums": {"/b/nic_fw": "sums\n"}, "deb_versions": {"/q.deb": "1.8"}},
         "qelvex_deb": "/q.deb", "qelvex_bundle": "/b/nic_fw", "qelvex_check_command": "env A='b c' qelvex-check",
         "qelvex_trusted_keys": [], "qelvex_keys_dir": "/k", "qelvex_lock_file": "/run/l", "qelvex_lock_timeout": 900,
         "qelvex_preview_parent": "", "qelvex_timer_units": ["t.timer"], "qelvex_discover_timers": "True",
         "qelvex_command": "qelvex", "qelvex_report": "r.xml", "qelvex_log_tail_lines": "20", "qelvex_status_command": "qs",
         "qelvex_play_updates": False, "qelvex_state_dir": "/s", "qelvex_tmp_dir": "/tmp"}
    v.update(over)
    return v.get


@pytest.mark.parametrize("step, over, check_mode, want", [
    # Every step: the package, the bundle against the controller's, the timers, the discovery.
    ("ibd", {}, False, dict(read_package=True, deb_version="1.8", digest=True, timers=["t.timer"], discover=True)),
    # A play that only reads: the package read, nothing put in place, the discovery.
    ("d", {"qelvex_reads_only": True}, False, dict(read_package=True, deb_version="", digest=False, timers=[], discover=True)),
    # Check mode discovers only with the bundle step, whose preview it runs with.
    ("d", {}, True, dict(read_package=False, deb_version="", digest=False, timers=[], discover=False)),
    ("bd", {}, True, dict(read_package=False, deb_version="", digest=True, timers=[], discover=True)),
    # The timers only where the role enables them; no package version without a package.
    ("i", {"qelvex_discover_timers": "false", "qelvex_deb": ""}, False,
     dict(read_package=True, deb_version="", digest=False, timers=[], discover=False)),
])
def test_read_args_follow_the_steps(step, over, check_mode, want):
    """The read of a host (reach) asks for what the play's steps need."""
    steps = {"qelvex_step": {"install": "i" in step, "bundle": "b" in step, "discover": "d" in step}}
    args = q.qelvex_read_args(read_values(**steps, **over), check_mode)
    got = dict(read_package=args["read_package"], deb_version=args["deb_version"], digest=bool(args["digest"]),
               timers=args["timers"], discover="discover" in args)
    assert got == want
    if args["digest"]:
        assert args["digest"] == hashlib.sha256(b"sums\n").hexdigest()
    assert args["checker"] == ["env", "A=b c", "qelvex-check"] and args["workdir"] == "/w"
    if "discover" in args:
        assert args["discover"] == {"command": "qelvex", "report": "r.xml", "log_tail": 20, "reason_command": "qs",
                                    "status_command": "", "check_report": False, "state_dir": "/s", "tmp_dir": "/tmp"}


def test_discover_args_of_an_update_read_its_records():
    """update.yml reads the run's records after the discovery, and in check
    mode the checker judges the report the update would write."""
    args = q.qelvex_discover_args("qelvex", "r.xml", 5, "qs", "True", True, "/s", "/tmp")
    assert (args["status_command"], args["check_report"], args["log_tail"]) == ("qs", True, 5)
    assert q.qelvex_discover_args("qelvex", "r.xml", 5, "qs", True, False, "/s", "/tmp")["check_report"] is False


@pytest.mark.parametrize("check_mode, step, reads_only, read, status, reason", [
    # Check mode on a host without qelvex: it would be installed, previewed no further.
    (True, "ibd", False, {}, "skipped", "qelvex is not installed: it would be installed from q.deb (1.8)"),
    # A preview of the discovery alone has no bundle to preview.
    (True, "d", False, {"installed_version": "1.8"}, "failed",
     "check mode previews the controller's bundle: run the bundle step too (tag bundle)"),
    # A play that only reads installs nothing.
    (False, "d", True, {}, "failed", "qelvex is not installed; discover.yml reads and installs nothing"
                                     " (with -e qelvex_prepare=true it installs qelvex_deb)"),
    # Otherwise the record as the play started it.
    (False, "ibd", False, {"installed_version": "1.8"}, "ok", ""),
])
def test_note_read_says_what_the_read_found(check_mode, step, reads_only, read, status, reason):
    """The host's record after its read, before any discovery is judged."""
    note = {"record": {"status": "ok", "reason": "", "step": "", "devices": []}, "workdir": "/w", "check_mode": check_mode,
            "step": {"install": "i" in step, "bundle": "b" in step, "discover": "d" in step}, "reads_only": reads_only,
            "deb": "q.deb", "deb_version": "1.8", "discovers": True, "updates": False}
    facts = q.qelvex_note_read(read, note)
    assert (facts["qelvex_host"]["status"], facts["qelvex_host"]["reason"]) == (status, reason)
    assert facts["qelvex_host"]["step"] == ("reach" if status == "failed" else "")
    assert facts["qelvex_dir"] == "/w" and facts["qelvex_preview"] == {} and facts["leaves"] is False


def test_read_notes_judge_the_read_and_leave_out_a_failed_read():
    """A current host whose discovery went well leaves a play that only
    discovers; a preview keeps its directory; a host not reached is recorded
    so; a failed read is left to the rescue."""
    note = {"record": {"status": "ok", "reason": "", "step": "", "devices": []}, "workdir": "/w", "check_mode": False,
            "step": {"install": True, "bundle": True, "discover": True}, "reads_only": False, "deb": "", "deb_version": "",
            "discovers": "True", "updates": False}
    discovery = {"rc": 0, "report": "<r/>", "status": report(known)}
    current = dict(current=True, installed_version="1.8", discovery=discovery)
    done = q.qelvex_note_read(current, note)
    assert done["leaves"] and done["qelvex_host"]["status"] == "ok" and len(done["qelvex_host"]["devices"]) == 1
    assert not q.qelvex_note_read(dict(current, current=False), note)["leaves"]
    assert not q.qelvex_note_read(current, dict(note, check_mode=True))["leaves"]
    assert not q.qelvex_note_read(current, dict(note, updates=True))["leaves"]
    preview = q.qelvex_note_read(dict(current, preview="/w/p"), dict(note, check_mode=True))
    assert preview["qelvex_dir"] == "/w/p" and preview["qelvex_preview"] == {"path": "/w/p"}
    hostvars = {"a": {"qelvex_read": dict(current, check={"rc": 0}, note=done), "qelvex_host": {"status": "ok"}},
                "b": {"qelvex_read": {"unreachable": True, "msg": "no route"}, "qelvex_host": {"status": "ok", "step": ""}},
                "c": {"qelvex_read": {"failed": True, "msg": "x"}, "qelvex_host": {"status": "ok"}}}
    notes = {n["host"]: n["facts"] for n in q.qelvex_read_notes(["a", "b", "c"], hostvars)}
    assert sorted(notes) == ["a", "b"]
    assert notes["a"]["qelvex_discovery"] is discovery and notes["a"]["qelvex_check"] == {"rc": 0} and "leaves" not in notes["a"]
    assert notes["b"]["qelvex_host"] == {"status": "unreachable", "reason": "no route", "step": ""}
    assert notes["b"]["qelvex_discovery"] is None
    assert q.qelvex_kept_reports(["a", "b"], {"a": {"qelvex_discovery": discovery}, "b": {"qelvex_discovery": None}}) \
        == {"a.xml": "<r/>"}
