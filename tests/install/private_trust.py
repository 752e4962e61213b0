"""A test CA trusted through the system's store, for Windows programs under
wine, without touching the machine: wine fills its Windows root store from
Debian's CA bundle file in every process that opens it, so a process in a
private mount namespace, where that file is a copy with the test's CA
appended, trusts the CA; its children (wine and the programs it runs)
inherit the namespace. Root only. Wine also keeps each CA it imported in
the prefix's registry, so a CA meant to be refused must be one that never
entered that prefix: the certificate helper makes new ones every run.

    problem = enter_private_mount_namespace()   # before any thread starts
    trust_ca(ca_file, work_dir)
"""

import ctypes
import ctypes.util
import os
import shutil

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

_CLONE_NEWNS = 0x00020000
_MS_BIND = 4096
_MS_REC = 16384
_MS_PRIVATE = 1 << 18

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_entered = None


def _mount(source, target, flags):
    if _libc.mount(source, target, None, flags, None) != 0:
        return os.strerror(ctypes.get_errno())
    return ""


def enter_private_mount_namespace():
    """Empty when this process now has a mount namespace of its own; else why not."""
    global _entered
    if _entered is not None:
        return _entered
    if _libc.unshare(_CLONE_NEWNS) != 0:
        _entered = "no private mount namespace (unshare: %s; run as root)" % os.strerror(ctypes.get_errno())
    else:
        # Without this the mounts would propagate back to the machine.
        problem = _mount(b"none", b"/", _MS_REC | _MS_PRIVATE)
        _entered = "cannot make the mount namespace private: " + problem if problem else ""
    return _entered


def trust_ca(ca_file, work_dir):
    """Mounts a copy of the system bundle with ca_file appended over it."""
    bundle = os.path.join(work_dir, "ca-bundle.crt")
    with open(bundle, "wb") as out:
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE, "rb") as system:
                shutil.copyfileobj(system, out)
        out.write(b"\n")
        with open(ca_file, "rb") as ca:
            shutil.copyfileobj(ca, out)
    problem = _mount(bundle.encode(), SYSTEM_BUNDLE.encode(), _MS_BIND)
    if problem:
        raise AssertionError("cannot mount %s over %s: %s" % (bundle, SYSTEM_BUNDLE, problem))
