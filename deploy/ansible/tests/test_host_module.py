"""The role's host module (library/qelvex_host.py) and its controller-side
helper files, on their own: python3 -m pytest deploy/ansible/tests.
The cases that mount or take the run lock need root, as the role does."""

import base64
import io
import json
import os
import subprocess
import sys
import tarfile

import pytest

ROLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "roles", "qelvex")
sys.path.insert(0, os.path.join(ROLE, "library"))
import qelvex_host as m  # noqa: E402

root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (mount namespaces, a root-owned run lock)")


def pub(key_id):
    raw = b"Ed" + key_id + b"\0" * 32
    return "untrusted comment: minisign public key\n%s\n" % base64.b64encode(raw).decode()


def signature(key_id):
    raw = b"ED" + key_id + b"\1" * 64
    return "untrusted comment: signature\n%s\ntrusted comment: t\nAAAA\n" % base64.b64encode(raw).decode()


A, B = b"AAAAAAAA", b"BBBBBBBB"


def test_key_id_reads_keys_and_signatures():
    assert m.key_id(pub(A)) == A and m.key_id(signature(B).encode()) == B
    for bad in ["", "one line", "x\n!!!not base64\n", "x\nRWQ=\n"]:
        assert m.key_id(bad) is None, bad


@root
@pytest.mark.parametrize("signer, listed, left, kept", [
    (A, {"b.pub": B}, ["a.pub", "b.pub"], ["a.pub"]),   # the live bundle's key stays
    (B, {"b.pub": B}, ["b.pub"], []),                   # a listed key verifies it: a.pub goes
    (None, {"b.pub": B}, ["b.pub"], []),                # an unsigned live bundle needs no key
    (A, {"a2.pub": A}, ["a2.pub"], []),                 # the same key under another name verifies it
])
def test_install_keys_keeps_the_key_of_the_live_bundle(tmp_path, signer, listed, left, kept):
    keys = tmp_path / "keys"
    keys.mkdir()
    (keys / "a.pub").write_text(pub(A))
    (tmp_path / "nic_fw").mkdir()
    if signer:
        (tmp_path / "nic_fw" / "SHA256SUMS.minisig").write_text(signature(signer))
    p = {"workdir": str(tmp_path), "lock_file": str(tmp_path / "lock"), "lock_timeout": 1,
         "keys": [{"name": n, "content": pub(k)} for n, k in listed.items()]}
    added, removed, error = m.install_keys(p, str(keys), True)
    assert error is None and sorted(os.listdir(keys)) == left
    assert p["_keys_kept"] == kept and removed == sorted(set(["a.pub"]) - set(kept) - set(listed))


@root
@pytest.mark.parametrize("keys_dir_exists", [True, False])
@pytest.mark.parametrize("state_dir_exists", [True, False])
def test_preview_view_shows_the_preview_keys_and_keeps_its_writes(tmp_path, keys_dir_exists, state_dir_exists):
    """The preview's commands see the controller's keys in place of the
    host's, read the host's state, and what they write there stays in the
    preview: the host's keys and state are as they were."""
    etc = tmp_path / "etc"
    keys_dir = etc / "trusted-keys.d"
    etc.mkdir()
    if keys_dir_exists:
        keys_dir.mkdir()
        (keys_dir / "host.pub").write_text(pub(A))
    lib = tmp_path / "lib"
    state = lib / "qelvex"
    lib.mkdir()
    if state_dir_exists:
        state.mkdir(mode=0o755)
        (state / "history.jsonl").write_text("old\n")
    preview = tmp_path / "preview"
    (preview / "keys").mkdir(parents=True)
    (preview / "keys" / "new.pub").write_text(pub(B))
    params, d = {"keys_dir": str(keys_dir)}, {"state_dir": str(state), "tmp_dir": str(tmp_path / "tmp")}
    (tmp_path / "tmp").mkdir()
    (tmp_path / "tmp" / "host-file").write_text("x")
    view = m.preview_view(params, d, str(preview), True)
    script = ('ls "$0"; mkdir -p "$1"; echo new >>"$1/history.jsonl"; cat "$1/history.jsonl"; stat -c %a "$1";'
              'ls -A "$2"; echo list >"$2/data123456"')
    seen = subprocess.run(view + ["sh", "-c", script, str(keys_dir), str(state), str(tmp_path / "tmp")],
                          capture_output=True, text=True, check=True).stdout.split()
    assert seen == ["new.pub"] + (["old", "new", "755"] if state_dir_exists else ["new", "755"])
    assert os.listdir(tmp_path / "tmp") == ["host-file"]
    # The host: its keys and its state as they were.
    assert sorted(os.listdir(etc)) == (["trusted-keys.d"] if keys_dir_exists else [])
    if keys_dir_exists:
        assert os.listdir(keys_dir) == ["host.pub"]
    assert os.listdir(lib) == (["qelvex"] if state_dir_exists else [])
    if state_dir_exists:
        assert (state / "history.jsonl").read_text() == "old\n"
    # A second command of the same preview sees what the first wrote.
    again = subprocess.run(m.preview_view(params, d, str(preview), False) + ["cat", str(state / "history.jsonl")],
                           capture_output=True, text=True, check=True).stdout
    assert again == ("old\nnew\n" if state_dir_exists else "new\n")
    assert m.preview_view(params, d, "", True) == []


def archive(path, *members):
    with tarfile.open(path, "w") as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return str(path)


def reg(name, data=b"x", mode=0o755):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    return info, data


def link(name, kind, target):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    return info, None


def test_unpack_takes_files_and_directories_below_the_bundle(tmp_path):
    good = tmp_path / "good"
    m.unpack(archive(tmp_path / "good.tar", reg("./zer1_azevi"), reg("./sub/a.rom", b"rom", 0o644)), str(good))
    assert (good / "sub" / "a.rom").read_bytes() == b"rom"
    assert os.stat(good / "zer1_azevi").st_mode & 0o777 == 0o755


@pytest.mark.parametrize("member", [
    reg("../outside"), reg("/etc/outside"), link("./a", tarfile.SYMTYPE, "/etc/passwd"),
    link("./a", tarfile.LNKTYPE, "zer1_azevi"), link("./a", tarfile.FIFOTYPE, "")])
def test_unpack_refuses_what_leaves_the_bundle(tmp_path, member):
    with pytest.raises(ValueError):
        m.unpack(archive(tmp_path / "bad.tar", member), str(tmp_path / "bad"))
    assert not (tmp_path / "outside").exists()


def run_file(name, *args, stdin=""):
    return subprocess.run([sys.executable, os.path.join(ROLE, "files", name)] + list(args),
                          input=stdin, capture_output=True, text=True)


def test_keep_files_replaces_and_removes_plain_names(tmp_path):
    (tmp_path / "old.xml").write_text("old")
    got = run_file("keep_files.py", str(tmp_path / "r"), stdin=json.dumps({"a.xml": "new", "b.xml": None}))
    assert got.returncode == 0 and (tmp_path / "r" / "a.xml").read_text() == "new"
    for bad in ["../x", ".hidden", "a/b"]:
        got = run_file("keep_files.py", str(tmp_path), stdin=json.dumps({bad: "x"}))
        assert got.returncode != 0 and "not a plain file name" in got.stderr
    assert not (tmp_path.parent / "x").exists()


def test_pack_bundles_follows_links_into_regular_files(tmp_path):
    bundle = tmp_path / "nic_fw"
    bundle.mkdir()
    (tmp_path / "image.rom").write_bytes(b"rom")
    os.symlink(tmp_path / "image.rom", bundle / "a.rom")
    got = run_file("pack_bundles.py", str(tmp_path), str(bundle))
    names = json.loads(got.stdout)
    with tarfile.open(names[str(bundle)]) as tar:
        member = tar.getmember("./a.rom")
        assert member.isreg() and tar.extractfile(member).read() == b"rom"


def test_a_failed_discovery_brings_its_reasons(tmp_path):
    """qelvex -d without a report: the reason qelvex recorded and the end of
    its event log."""
    work = tmp_path / "work"
    work.mkdir()
    (work / "dediv_ZED.log").write_text("".join("line %d\n" % i for i in range(30)))
    qelvex = tmp_path / "qelvex"
    qelvex.write_text('#!/bin/sh\nif [ "$1" = -c ]; then echo "[0] 0000:81:00.0 Dediv Rovi-Zuri Corporation"; exit 0; fi\n'
                      'exit 2\n')
    status = tmp_path / "status"
    status.write_text('#!/bin/sh\necho \'{"schema": 1, "last_discovery": {"exit_status": 2, '
                      '"reason": "no adapter could be probed"}}\'\nexit 2\n')
    for f in (qelvex, status):
        f.chmod(0o755)
    d = {"command": str(qelvex), "report": "r.xml", "log_tail": 3, "reason_command": str(status)}
    got = m.discover(d, str(work))
    assert got["rc"] == 2 and got["report"] is None
    assert got["reason"] == "no adapter could be probed"
    assert got["log"] == ["line 27", "line 28", "line 29"]
    # A recorded discovery of another run (another status) is not this one's reason.
    status.write_text('#!/bin/sh\necho \'{"last_discovery": {"exit_status": 0, "reason": null}}\'\n')
    assert m.discover(d, str(work))["reason"] is None


def test_a_discovery_is_read_by_qelvex_status(tmp_path):
    """qelvex -d with a report: qelvex-status reads that report in the same
    call, and its adapters say whether a check of the catalog is wanted."""
    work = tmp_path / "work"
    work.mkdir()
    qelvex = tmp_path / "qelvex"
    qelvex.write_text('#!/bin/sh\necho "<report/>" > "$2"\n')
    status = tmp_path / "status"
    status.write_text('#!/bin/sh\nprintf \'{"args": "%s", "adapters": [{"action": "Nothing"}]}\' "$*"\n')
    for f in (qelvex, status):
        f.chmod(0o755)
    d = {"command": str(qelvex), "report": "r.xml", "reason_command": str(status)}
    got = m.discover(d, str(work))
    assert got["rc"] == 0 and got["report"] == "<report/>\n" and got["reason"] is None
    assert json.loads(got["status"]["stdout"])["args"] == "--json --report r.xml", got
    assert m.unmatched(got)
    assert not m.unmatched({"status": {"stdout": '{"adapters": [{"action": "upgrade"}, {"action": null}]}'}})
    assert not m.unmatched({"status": None}) and not m.unmatched({"status": {"stdout": "not json"}})


@pytest.mark.parametrize("states, per_unit, disabled", [
    ("enabled\ndisabled\n", {}, ["b.timer"]),                       # one call, a state per unit
    ("static\nenabled-runtime\n", {}, []),
    # A reply that does not name a state per unit: one look per unit.
    ("Failed to get unit file state for b.timer: No such file\n", {"a.timer": 0, "b.timer": 1}, ["b.timer"]),
])
def test_timers_disabled_from_one_systemctl_call(monkeypatch, states, per_unit, disabled):
    calls = []

    def run(argv, cwd):
        calls.append(argv)
        if "--quiet" in argv:
            return per_unit[argv[-1]], "", ""
        return 1, states, ""
    monkeypatch.setattr(m, "run", run)
    assert m.timers_disabled(["a.timer", "b.timer"]) == disabled
    assert len(calls) == (1 if not per_unit else 3), calls
