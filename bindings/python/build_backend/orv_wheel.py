"""A build backend for one pure-Python package: it writes the wheel itself.

Enough of PEP 517 for `pip install .`: the wheel holds the package folder
and the metadata pip needs. Nothing is downloaded, so a fresh virtual
environment without setuptools or wheel can install the package offline.
"""

import base64
import hashlib
import os
import re
import zipfile

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_NAME = "orvmediaupload"
_SUMMARY = "Resumable uploads and downloads to Alibaba Cloud OSS through liborvmediaupload's C interface"


def _version():
    with open(os.path.join(_HERE, _NAME, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)
    if not found:
        raise RuntimeError("orvmediaupload/__init__.py states no __version__")
    return found.group(1)


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: >=3.8\n"
            % (_NAME, version, _SUMMARY))


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    info = "%s-%s.dist-info" % (_NAME, version)
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(version))
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    info = "%s-%s.dist-info" % (_NAME, version)
    files = []
    package = os.path.join(_HERE, _NAME)
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            with open(os.path.join(package, entry), "rb") as f:
                files.append(("%s/%s" % (_NAME, entry), f.read()))
    files.append(("%s/METADATA" % info, _metadata(version).encode()))
    files.append(("%s/WHEEL" % info,
                  b"Wheel-Version: 1.0\nGenerator: orv_wheel\nRoot-Is-Purelib: true\nTag: py3-none-any\n"))
    record = [_record_line(name, data) for name, data in files] + ["%s/RECORD,," % info]
    files.append(("%s/RECORD" % info, ("\n".join(record) + "\n").encode()))
    wheel = "%s-%s-py3-none-any.whl" % (_NAME, version)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files:
            archive.writestr(name, data)
    return wheel
