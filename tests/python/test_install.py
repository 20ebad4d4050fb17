"""The module's installation: "make install" (cmake --install) puts the
package where the interpreter looks under the prefix, and the installed
module imports and works with nothing of the build tree (it needs no shared
libzorv)."""

import os
import subprocess
import sys

import pytest

BUILD_DIR = os.environ.get("ZORV_BUILD_DIR")
pytestmark = pytest.mark.skipif(not BUILD_DIR, reason="no build directory (ZORV_BUILD_DIR)")

PROBE = """
import io, zorv
with zorv.LzhFile(io.BytesIO(bytes.fromhex(ARCHIVE))) as archive:
    print(zorv.__file__, archive.read("a").decode())
"""


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_the_installed_module_is_found_and_works(tmp_path, prefix):
    stage = tmp_path / "stage"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--component", "python", "--prefix", prefix],
                   env={**os.environ, "DESTDIR": str(stage)}, check=True, capture_output=True)
    (package,) = stage.rglob("zorv/__init__.py")
    installed = "/" + str(package.parent.parent.relative_to(stage))
    # Where the interpreter looks, with nothing set in its environment.
    clean = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"}
    # A build with the sanitizers needs their run-time library loaded first.
    clean.update({name: value for name, value in os.environ.items() if name == "LD_PRELOAD" or name.endswith("SAN_OPTIONS")})
    search = subprocess.run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"], env=clean,
                            capture_output=True, text=True, check=True).stdout.split("\n")
    assert installed in search, (installed, search)
    (extension,) = package.parent.glob("_zorv*.so")
    needed = subprocess.run(["readelf", "-d", str(extension)], capture_output=True, text=True, check=True).stdout
    assert "libzorv" not in needed
    # The staged copy, in place of the installed one, with an archive of
    # one stored member "a".
    import lzh_builder as lzh
    probe = PROBE.replace("ARCHIVE", repr(lzh.archive(lzh.file("a", b"installed")).hex()))
    result = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True,
                            env={**clean, "PYTHONPATH": str(package.parent.parent)}, check=True)
    assert result.stdout == f"{package} installed\n"
