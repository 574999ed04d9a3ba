#!/usr/bin/python3
# One call on a host for each phase of the role, so that a host costs a few
# round trips instead of one per check: it reads the installed package,
# installs the trusted keys, reads the live bundle, checks it and, when all
# of it is current, runs the discovery; or it stages a copied bundle, checks
# it, swaps it in under the run lock and runs the discovery. Everything it
# found comes back as one result, which the role's tasks judge. (Its
# controller side, action_plugins/qelvex_host.py, makes the arguments of the
# read, `read: true`, from the role's variables, and judges the read there.)

DOCUMENTATION = r"""
module: qelvex_host
short_description: Read, prepare and discover a qelvex host in one call
description:
  - With I(stage) unset, reads the installed qelvex, installs I(keys) (the exact set of
    C(*.pub) files in I(keys_dir), the unlisted ones removed under the run lock), reads the live
    bundle C(<workdir>/nic_fw) against I(digest), checks it with I(checker) and, when the package,
    the keys and the bundle are current and I(discover) is given, runs the discovery.
  - With I(stage), unpacks the archive of the controller's bundle beside the live one (in check
    mode into the preview directory), verifies it against I(stage.sums), checks it, swaps it in
    under the run lock and, when I(discover) is given, runs the discovery.
  - In check mode nothing is written but the preview directory, which the first call makes; the preview's
    qelvex and qelvex-status run in a private mount namespace with an overlay over the state directory, whose
    upper layer is in the preview, so that the discovery's history record goes with the preview.
options:
  workdir: {type: path, required: true, description: The working directory of qelvex.}
  read_package: {type: bool, default: true, description: Read the installed qelvex.}
  deb_version: {type: str, default: "", description: The version that the play installs; empty for none.}
  digest: {type: str, default: "", description: The SHA-256 of the controller's checksums file; empty to leave the bundle alone.}
  checker: {type: list, elements: str, default: [], description: The bundle checker's command line.}
  keys: {type: list, elements: dict, default: [], description: The trusted keys, name and content.}
  keys_dir: {type: path, description: The directory of the trusted keys.}
  lock_file: {type: path, description: The run lock.}
  lock_timeout: {type: float, default: 900, description: Seconds to wait for the run lock.}
  preview_parent: {type: str, default: "", description: Where check mode makes the preview directory.}
  preview: {type: str, default: "", description: The preview directory made by an earlier call.}
  stage: {type: dict, description: "archive: the bundle's archive on the host; sums: the checksums file's text."}
  discover: {type: dict, description: "command: how qelvex starts; report: the report's name; log_tail: lines of the log kept;
    state_dir, tmp_dir: qelvex's state directory and temporary directory, which a check-mode preview covers."}
  discover_always: {type: bool, default: false, description: Discover even where nothing else was read.}
  timers: {type: list, elements: str, default: [], description: Timer units whose enablement is read.}
notes:
  - A read returns I(current) true when the package, the keys, the timers and the live bundle are as the play wants
    them and the bundle check found nothing, so that the play has nothing to prepare on the host.
"""

import base64
import collections
import errno
import fcntl
import hashlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tarfile
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.parsing.convert_bool import boolean

READ_LIMIT = 64 << 20  # a checksums file, a report, or the part of the event log read


def read_regular(path, tail=False):
    """The bytes of a regular file, never followed through a link; None when
    it is something else. At most READ_LIMIT bytes: the last ones with tail,
    else None for a larger file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            return None
        if st.st_size > READ_LIMIT:
            if not tail:
                return None
            f.seek(st.st_size - READ_LIMIT)
        return f.read(READ_LIMIT)


def run(argv, cwd):
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def take_lock(path, timeout):
    """The run lock, taken as qelvex takes it (flock(2) on a regular file
    owned by root, created 0600, no link followed), waiting at most timeout
    seconds. Returns (fd, None), or (None, (status, message)): status 3 when
    the lock stayed held, 4 when it cannot be used."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, 0o600)
    except OSError as e:
        return None, (4, "cannot open the run lock %s: %s" % (path, e.strerror))
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != 0:
        os.close(fd)
        return None, (4, "the run lock %s is not a regular file owned by root" % path)
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd, None
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EINTR):
                os.close(fd)
                return None, (4, "cannot take the run lock %s: %s" % (path, e.strerror))
        if time.monotonic() >= deadline:
            os.close(fd)
            return None, (3, "")
        time.sleep(0.2)


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def installed_version():
    rc, out, _ = run(["dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}", "qelvex"], "/")
    return out.split(" ")[-1] if rc == 0 and out.startswith("installed ") else ""


def key_id(text):
    """The 8-byte key id of a minisign public key or signature (its second
    line, base64 of the algorithm, the key id and the rest), or None."""
    try:
        line = (text.decode() if isinstance(text, bytes) else text).splitlines()[1]
        raw = base64.b64decode(line.strip(), validate=True)
    except (IndexError, ValueError, UnicodeDecodeError):
        return None
    return raw[2:10] if len(raw) >= 10 else None


def live_signer(work):
    """The key id that signed the live bundle, or None (unsigned)."""
    return key_id(read_regular(os.path.join(work, "nic_fw", "SHA256SUMS.minisig")) or b"")


def install_keys(p, keys_used, write):
    """Makes keys_used hold exactly the listed keys (*.pub). Listed keys are
    written first, each replaced in one rename, so that the directory never
    goes empty; the unlisted ones are removed holding the run lock. With
    write false only says what would change. Returns (added, removed, error)."""
    listed = {k["name"]: k["content"].encode() for k in p["keys"]}
    added = [name for name, content in sorted(listed.items())
             if read_regular(os.path.join(keys_used, name)) != content]
    try:
        present = os.listdir(keys_used)
    except OSError:
        present = []
    removed = sorted(n for n in present if n.endswith(".pub") and n not in listed)
    # The key that signed the live bundle stays while no listed key can
    # verify that bundle: without it every run would refuse the host's
    # bundle. It goes once a bundle signed by a listed key is live.
    signer = live_signer(p["workdir"])
    if signer and signer not in {key_id(c) for c in listed.values()}:
        kept = [n for n in removed if key_id(read_regular(os.path.join(keys_used, n)) or b"") == signer]
        removed = [n for n in removed if n not in kept]
    else:
        kept = []
    p["_keys_kept"] = kept
    if not write:
        return added, removed, None
    os.makedirs(keys_used, mode=0o755, exist_ok=True)
    for name in added:
        fd, tmp = tempfile.mkstemp(prefix=".%s." % name, dir=keys_used)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(listed[name])
                f.flush()
                os.fchmod(f.fileno(), 0o644)
                os.fsync(f.fileno())
            os.rename(tmp, os.path.join(keys_used, name))
        except BaseException:
            if os.path.lexists(tmp):
                os.unlink(tmp)
            raise
    if removed:
        fd, error = take_lock(p["lock_file"], p["lock_timeout"])
        if error:
            status, message = error
            return added, [], (message or "the run lock %s stayed held for %g s (a qelvex run is flashing)"
                               % (p["lock_file"], p["lock_timeout"]))
        try:
            for name in removed:
                try:
                    os.unlink(os.path.join(keys_used, name))
                except FileNotFoundError:
                    pass
        finally:
            os.close(fd)
    if added or removed:
        fsync_dir(keys_used)
    return added, removed, None


# What `systemctl is-enabled` says of a unit it counts as enabled (its exit
# status 0).
ENABLED_STATES = ("enabled", "enabled-runtime", "static", "alias", "indirect", "generated", "transient", "linked",
                  "linked-runtime")


def timers_disabled(units):
    """The units that are not enabled, from one `systemctl is-enabled` of
    all of them (a state line each); where its lines do not match the units,
    one look per unit."""
    rc, out, _ = run(["systemctl", "is-enabled"] + list(units), "/")
    states = out.split()
    if len(states) == len(units):
        return [u for u, s in zip(units, states) if s not in ENABLED_STATES]
    return [u for u in units if run(["systemctl", "is-enabled", "--quiet", u], "/")[0] != 0]


def checker_found(p):
    """Whether the bundle checker's command is installed."""
    return bool(p["checker"]) and shutil.which(p["checker"][0]) is not None


def check_bundle(p, found, bundle_dir, keys_used):
    if not found:
        return None
    argv = list(p["checker"]) + ["--json"]
    if p["keys"]:
        argv += ["--keys", keys_used, "--require-signature"]
    argv.append(bundle_dir)
    rc, out, err = run(argv, os.path.dirname(bundle_dir))
    return {"cmd": argv, "rc": rc, "stdout": out, "stderr_lines": err.splitlines()}


def discover(d, qelvex_dir, view=None):
    """qelvex -d: the previous report removed, the run, the new report's
    text, what qelvex-status --json makes of it (the adapters with their
    recommended actions and models, whether it found no Dediv adapter, and
    why it failed, as qelvex recorded it) and, without a report, the end of
    the event log."""
    command, report = shlex.split(d["command"]), d["report"]
    report_path = os.path.join(qelvex_dir, report)
    try:
        os.unlink(report_path)
    except FileNotFoundError:
        pass
    rc, out, err = run(list(view or []) + command + ["-d", report], qelvex_dir)
    text = read_regular(report_path, tail=True)
    log = []
    tail = int(d.get("log_tail", 20))
    reason, status = None, None
    if d.get("reason_command"):
        argv = shlex.split(d["reason_command"]) + ["--json"] + (["--report", report] if text is not None else [])
        status_rc, status_out, status_err = run(list(view or []) + argv, qelvex_dir)
        status = {"rc": status_rc, "stdout": status_out, "stderr": status_err}
    if (text is None or rc != 0) and status is not None:
        reason = discovery_reason(status["rc"], status["stdout"], rc)
    if text is None:
        lines = (read_regular(os.path.join(qelvex_dir, "dediv_ZED.log"), tail=True) or b"").decode(errors="replace")
        log = list(collections.deque(lines.splitlines(), maxlen=tail))
    return {"rc": rc, "stdout": out, "stderr": err, "report": None if text is None else text.decode(errors="replace"),
            "log": log, "reason": reason, "status": status}


def unmatched(discovery):
    """Whether the report that qelvex-status read has an adapter for which
    it recommends nothing (no catalog entry matched it)."""
    try:
        doc = json.loads((discovery.get("status") or {}).get("stdout") or "{}")
        return any(a.get("action") == "Nothing" for a in doc.get("adapters") or [])
    except (ValueError, AttributeError):
        return False


def discovery_reason(status, out, rc):
    """Why the discovery that just ended with status rc failed, as qelvex
    recorded it (qelvex-status --json: last_discovery.reason), or None."""
    try:
        last = json.loads(out).get("last_discovery") or {}
    except (ValueError, AttributeError):
        return None
    if status not in (0, 1, 2, 3) or last.get("exit_status") != rc:
        return None
    return last.get("reason") or None


def key_view(p, preview):
    """In check mode with trusted keys: the mount of a private mount
    namespace that binds the preview's copy of the controller's keys over
    keys_dir (or, where keys_dir does not exist yet, a directory holding it
    over its parent), so that the preview's qelvex judges the bundle with
    the keys a run would install; nothing on the host changes. As
    (source, target), or None."""
    keys = os.path.join(preview, "keys")
    if not preview or not os.path.isdir(keys):
        return None
    source, target = keys, p["keys_dir"]
    if not os.path.isdir(target):
        parent = os.path.dirname(target.rstrip("/"))
        if not os.path.isdir(parent):
            return None
        source = os.path.join(preview, "keys-parent")
        shutil.copytree(keys, os.path.join(source, os.path.basename(target.rstrip("/"))))
        target = parent
    return source, target


def state_view(d, preview):
    """In check mode: the overlay that a private mount namespace puts over
    qelvex's state directory (its run history, its record of accepted
    bundles, the files the tool left), or over its parent where it does
    not exist yet, with the upper layer in the preview. The preview's qelvex
    and qelvex-status read the host's state as it is, and what they write
    (the discovery's history record) stays in the preview and goes with it.
    As (lower, upper, work, target), or None without a preview."""
    if not preview:
        return None
    target = (d.get("state_dir") or "/var/lib/qelvex").rstrip("/") or "/"
    while not os.path.isdir(target):
        target = os.path.dirname(target)
    top = os.path.join(preview, "state")
    upper, work = os.path.join(top, "upper"), os.path.join(top, "work")
    if not os.path.isdir(upper):
        for d in (top, upper, work):
            os.mkdir(d, 0o700)
        # The top of the overlay has the upper layer's owner and mode: the
        # state directory's own, which qelvex judges.
        st = os.stat(target)
        os.chown(upper, st.st_uid, st.st_gid)
        os.chmod(upper, stat.S_IMODE(st.st_mode))
    for path in (target, upper, work):
        if any(c in path for c in ",:\\"):
            raise ValueError("the preview cannot lay an overlay over %s from %s: a comma, colon or backslash in a path"
                             % (target, upper))
    return target, upper, work, target


# Mounts, in a private mount namespace, each "bind SOURCE TARGET", "overlay
# LOWER UPPER WORK TARGET" and "tmpfs TARGET" named before "--", in order,
# then runs the command after it; a mount that fails stops it with status
# 125.
MOUNT_SCRIPT = (
    'while [ "$1" != -- ]; do case $1 in'
    ' bind) mount -n --bind "$2" "$3" || exit 125; shift 3;;'
    ' overlay) mount -n -t overlay overlay -o "lowerdir=$2,upperdir=$3,workdir=$4" "$5" || exit 125; shift 5;;'
    ' tmpfs) mount -n -t tmpfs -o mode=1777,size=64m,nosuid,nodev tmpfs "$2" || exit 125; shift 2;;'
    ' *) exit 125;;'
    ' esac; done; shift; exec "$@"')


def preview_view(p, d, preview, keys):
    """The words that start a command of a check-mode preview in a private
    mount namespace: the host's state (d's state_dir) under an overlay (state_view), with
    keys the controller's keys bound over the host's (key_view), and last
    an empty tmpfs over the host's /tmp (d's tmp_dir), where qelvex leaves the
    error list of its probes; so that the preview runs as the real run
    would and writes nothing on the host. The preview directory may lie
    below that /tmp: the command runs in it and names its files relative
    to it. Empty without a preview."""
    state = state_view(d, preview)
    if state is None:
        return []
    mounts = ["overlay", *state]
    bound = key_view(p, preview) if keys else None
    if bound:
        mounts += ["bind", *bound]
    tmp = d.get("tmp_dir") or "/tmp"
    if os.path.isdir(tmp):
        mounts += ["tmpfs", tmp]
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", MOUNT_SCRIPT, "sh", *mounts, "--"]


def unpack(archive, dest):
    """The controller's archive of the bundle, unpacked into the new
    directory dest: only directories and regular files, every name below
    dest; a link, a device or a name that leaves dest stops it."""
    os.makedirs(dest, mode=0o755)
    with tarfile.open(archive) as tar:
        for member in tar:
            name = os.path.normpath(member.name)
            if name == ".":
                continue
            if os.path.isabs(name) or name == ".." or name.startswith("../"):
                raise ValueError("the bundle's archive names %r, outside the bundle" % member.name)
            target = os.path.join(dest, name)
            if member.isdir():
                os.makedirs(target, mode=0o755, exist_ok=True)
            elif member.isreg():
                os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
                fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                             member.mode & 0o755)
                with os.fdopen(fd, "wb") as out, tar.extractfile(member) as src:
                    shutil.copyfileobj(src, out, 1 << 20)
                    os.fchmod(out.fileno(), member.mode & 0o755)
            else:
                raise ValueError("the bundle's archive holds %r, which is neither a file nor a directory" % member.name)


def swap_in(p, work):
    """The staged bundle and its checksums swapped with the live ones in one
    rename each, holding the run lock. Returns (status, message): 0 swapped,
    3 the lock stayed held, 4 it cannot be used."""
    fd, error = take_lock(p["lock_file"], p["lock_timeout"])
    if error:
        return error
    try:
        staged, live = os.path.join(work, "nic_fw.staged", "nic_fw"), os.path.join(work, "nic_fw")
        if os.path.lexists(live):
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            # renameat2(AT_FDCWD, staged, AT_FDCWD, live, RENAME_EXCHANGE): one step.
            if libc.renameat2(-100, staged.encode(), -100, live.encode(), 2) != 0:
                err = ctypes.get_errno()
                return 4, "%s: %s" % (live, os.strerror(err))
        else:
            os.rename(staged, live)
        os.rename(os.path.join(work, "nic_fw.staged", "nic_fw.sha256"), os.path.join(work, "nic_fw.sha256"))
        fsync_dir(work)
    finally:
        os.close(fd)
    shutil.rmtree(os.path.join(work, "nic_fw.staged"), ignore_errors=True)
    return 0, ""


def read_host(module, p, result):
    work, check_mode = p["workdir"], module.check_mode
    if p["read_package"]:
        result["installed_version"] = installed_version()
        if p["deb_version"] and p["deb_version"] != result["installed_version"] and not check_mode:
            result["package_outdated"] = True  # read again once it is installed
            return False
        if not result["installed_version"]:
            return False
    if p["timers"] and shutil.which("systemctl"):
        result["timers_disabled"] = timers_disabled(p["timers"])
    if check_mode and (p["digest"] or p["discover"]) and not p["preview"]:
        parent = p["preview_parent"] or None
        result["preview"] = tempfile.mkdtemp(prefix="qelvex-preview.", dir=parent)
    preview = p["preview"] or result.get("preview", "")
    if not p["digest"]:
        return True  # the bundle step is not selected: the live bundle as it is
    found = result["checker_found"] = checker_found(p)
    result["keys_wanted"] = bool(p["keys"])
    if p["keys"] and not found:
        return False
    keys_used = os.path.join(preview, "keys") if check_mode else p["keys_dir"]
    if p["keys"]:
        if check_mode:
            # What a run would change; the preview checks with its own copy.
            result["keys_added"], result["keys_removed"], _ = install_keys(p, p["keys_dir"], False)
            kept = p["_keys_kept"]
            install_keys(p, keys_used, True)
            p["_keys_kept"] = kept
        else:
            result["keys_added"], result["keys_removed"], result["keys_error"] = install_keys(p, keys_used, True)
            if result["keys_error"]:
                return False
        result["keys_kept"] = p.get("_keys_kept", [])
        # In check mode the bundle step's note of the keys is the change.
        result["changed"] = bool(result["keys_added"] or result["keys_removed"]) and not check_mode
    sums = read_regular(os.path.join(work, "nic_fw.sha256"))
    result["live"] = (sums is not None and hashlib.sha256(sums).hexdigest() == p["digest"]
                      and run(["sha256sum", "--check", "--strict", "--quiet", "nic_fw.sha256"], work)[0] == 0)
    if not result["live"]:
        return False
    result["check"] = check_bundle(p, found, os.path.join(work, "nic_fw"), keys_used)
    if check_mode:
        os.symlink(os.path.join(work, "nic_fw"), os.path.join(preview, "nic_fw"))
    return result["check"] is None or result["check"]["rc"] in (0, 1)


def stage_bundle(module, p, result):
    work, check_mode, s = p["workdir"], module.check_mode, p["stage"]
    if check_mode and not p["preview"]:
        module.fail_json(msg="check mode stages the bundle in the preview directory, and none was made")
    top = p["preview"] if check_mode else os.path.join(work, "nic_fw.staged")
    if not check_mode:
        shutil.rmtree(top, ignore_errors=True)
    bundle_dir = os.path.join(top, "nic_fw")
    try:
        unpack(s["archive"], bundle_dir)
    finally:
        os.unlink(s["archive"])
    with open(os.path.join(top, "nic_fw.sha256"), "w") as f:
        f.write(s["sums"])
    rc, out, err = run(["sha256sum", "--check", "--strict", "--quiet", "nic_fw.sha256"], top)
    if rc != 0:
        module.fail_json(msg="the copied bundle does not match its checksums: " + (out + err).strip())
    result["bundle_dir"] = bundle_dir
    result["changed"] = True  # in check mode: the live bundle would be replaced
    keys_used = os.path.join(p["preview"], "keys") if check_mode else p["keys_dir"]
    result["check"] = check_bundle(p, checker_found(p), bundle_dir, keys_used)
    if result["check"] is not None and result["check"]["rc"] not in (0, 1):
        return False
    if check_mode:
        return True
    result["swap_rc"], result["swap_error"] = swap_in(p, work)
    if result["swap_rc"] == 0:
        result["bundle_dir"] = os.path.join(work, "nic_fw")
        if p["keys"]:
            # A key kept for the bundle that was live goes now, where the new
            # live bundle no longer needs it.
            _, removed, error = install_keys(p, p["keys_dir"], True)
            result["keys_removed"] = sorted(set(result.get("keys_removed", [])) | set(removed))
            result["keys_kept"] = p.get("_keys_kept", [])
            if error:
                result["keys_error"] = error
    return result["swap_rc"] == 0


def main():
    module = AnsibleModule(
        argument_spec=dict(
            workdir=dict(type="path", required=True),
            read_package=dict(type="bool", default=True),
            deb_version=dict(type="str", default=""),
            digest=dict(type="str", default=""),
            checker=dict(type="list", elements="str", default=[]),
            keys=dict(type="list", elements="dict", default=[], no_log=False),
            keys_dir=dict(type="path"),
            lock_file=dict(type="path"),
            lock_timeout=dict(type="float", default=900),
            preview_parent=dict(type="str", default=""),
            preview=dict(type="str", default=""),
            stage=dict(type="dict"),
            discover=dict(type="dict"),
            discover_always=dict(type="bool", default=False),
            timers=dict(type="list", elements="str", default=[]),
        ),
        supports_check_mode=True,
    )
    p = module.params
    result = {"changed": False}
    try:
        ready = stage_bundle(module, p, result) if p["stage"] else read_host(module, p, result)
        if not p["stage"]:
            # Nothing to prepare: the package, the keys, the timers and the
            # bundle are as the play wants them, and the check found nothing
            # to show. The play then has no step left for the host but what
            # the discovery gave.
            check = result.get("check")
            result["current"] = bool(ready and not result.get("timers_disabled") and not result.get("keys_kept")
                                     and (check is None or check["rc"] == 0))
        if p["discover"] and (ready or p["discover_always"]):
            qelvex_dir = p["preview"] or result.get("preview") or p["workdir"]
            d = p["discover"]
            preview = module.check_mode and qelvex_dir != p["workdir"]
            view = preview_view(p, d, qelvex_dir, bool(p["keys"])) if preview else []
            result["discovery"] = discover(d, qelvex_dir, view)
            # The catalog's models tell an adapter the bundle has no entry
            # for from one whose entry qelvex cannot read: where no check of
            # the bundle ran in this call, one runs for such an adapter.
            if result.get("check") is None and unmatched(result["discovery"]) and checker_found(p):
                rc, out, _ = run(view + list(p["checker"]) + ["--json", "nic_fw"], qelvex_dir)
                result["discovery"]["catalog_check"] = {"rc": rc, "stdout": out}
            # What update.yml reads next: the run records, and in check mode
            # what the update would write (judged with the preview's keys).
            if d.get("status_command"):
                records = result["discovery"]["status"]
                if records is None or d["status_command"] != d.get("reason_command"):
                    rc, out, _ = run(view + shlex.split(d["status_command"]) + ["--json"], qelvex_dir)
                    records = {"rc": rc, "stdout": out}
                result["discovery"]["records"] = records
            if boolean(d.get("check_report") or False) and checker_found(p):
                # The checker judges with the keys bound in the view too.
                keys = ["--keys", "keys"] if preview and p["keys"] and os.path.isdir(os.path.join(qelvex_dir, "keys")) else []
                rc, out, _ = run(view + list(p["checker"]) + ["--json"] + keys + ["--report", d["report"], "nic_fw"],
                                 qelvex_dir)
                result["discovery"]["check_report"] = {"rc": rc, "stdout": out}
            # A preview has nothing left to do once its discovery ran: it
            # goes in the same call instead of one more.
            if preview:
                shutil.rmtree(qelvex_dir)
                result["preview_removed"] = True
    except (OSError, ValueError, tarfile.TarError) as e:
        module.fail_json(msg=str(e), **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
