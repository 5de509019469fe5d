"""camvault as a C user has it: a program built with the system compiler against nothing but the
installed camvault/ folder (its include/camvault.h and libcamvault.so) saves, reads and closes a
camera through the stand-in vendor libraries installed with it."""
import os
import shutil
import subprocess

import pytest

PROGRAM = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <camvault.h>

/* usage: prog save|read|blank SERIAL VID PID */
int main(int argc, char **argv) {
    if (argc != 5) return 64;
    const char *mode = argv[1], *serial = argv[2];
    uint8_t blob[5000], back[5000];
    for (size_t i = 0; i < sizeof blob; ++i) blob[i] = (uint8_t)(i * 7 + 3);

    char version[16];
    GetLibVersion(version);
    if (strcmp(version, "camvault v2.0.4") != 0) return 10;
    uint16_t vid = 0, pid = 0;
    if (GetVIDPID(serial, &vid, &pid) != 0) return 11;
    if (vid != strtoul(argv[3], NULL, 16) || pid != strtoul(argv[4], NULL, 16)) return 12;

    memset(back, 0, sizeof back);
    if (strcmp(mode, "blank") == 0) {
        int32_t rc = ReadParamsSn(serial, back, 16);
        printf("%d %02x %02x\n", (int)rc, back[0], back[15]);
        return 0;
    }
    if (strcmp(mode, "save") == 0 && SaveParamsSn(serial, blob, sizeof blob) != (int32_t)sizeof blob) return 13;
    if (ReadParamsSn(serial, back, sizeof back) != (int32_t)sizeof back) return 14;
    if (memcmp(back, blob, sizeof blob) != 0) return 15;
    CloseDevice(serial);
    printf("ok\n");
    return 0;
}
"""

# vendor, USB ids, camera line
CAMERAS = [
    ("rtk", 0x2605, 0x1800, "camera vid=2605 pid=1800 rev=1 serial={sn}"),
    ("sonix", 0x2606, 0x1800, "camera serial={sn}"),
    ("sunplus", 0x2607, 0x1800, "camera vid=2607 pid=1800 serial={sn}"),
]


def _installed_camvault(tmp_dir):
    """The camvault/ folder as the set-up installs it: the build tree's install rules run into a
    temporary prefix, or, against an installed package, the folder beside it."""
    build = os.environ.get("QUILTRA_BUILD_DIR")
    if not build:
        import quiltra
        folder = os.path.join(os.path.dirname(quiltra.__file__), "camvault")
        assert os.path.isdir(folder), folder
        return folder
    script = os.path.join(build, "src", "camvault", "cmake_install.cmake")
    if not os.path.exists(os.path.join(build, "camvault", "libcamvault.so")):
        pytest.skip("camvault is not built in this build tree")
    prefix = os.path.join(tmp_dir, "site")
    subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", script], check=True, capture_output=True)
    return os.path.join(prefix, "camvault")


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler")
    tmp = tmp_path_factory.mktemp("camvault_c")
    cv = _installed_camvault(str(tmp))
    assert sorted(os.listdir(os.path.join(cv, "include"))) == ["camvault.h"]
    src = tmp / "prog.c"
    src.write_text(PROGRAM)
    exe = tmp / "prog"
    # Only the installed folder: its header, its library; -Werror keeps the header clean for C users.
    r = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", str(src), "-I", os.path.join(cv, "include"),
                        "-L", cv, "-lcamvault", f"-Wl,-rpath,{cv}", "-o", str(exe)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return str(exe)


def _run(program, tmp_path, *args):
    env = dict(os.environ, CAMVAULT_SIM_DIR=str(tmp_path / "sim"), CAMVAULT_SIM_USB_LIST=str(tmp_path / "usb.txt"))
    return subprocess.run([program, *args], capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("vendor,vid,pid,camera", CAMERAS, ids=[c[0] for c in CAMERAS])
def test_a_c_program_saves_reads_and_closes_through_the_installed_stand_ins(program, tmp_path, vendor, vid, pid,
                                                                             camera):
    (tmp_path / "sim").mkdir()
    lines = [camera.format(sn="CAM0001"), camera.format(sn="CAM0002")]
    (tmp_path / "sim" / f"{vendor}.conf").write_text("\n".join(lines) + "\n")
    (tmp_path / "usb.txt").write_text(
        "".join(f"USB\\VID_{vid:04X}&PID_{pid:04X}\\{sn}\n" for sn in ("CAM0001", "CAM0002")))
    ids = (f"{vid:04x}", f"{pid:04x}")

    saved = _run(program, tmp_path, "save", "CAM0001", *ids)
    assert (saved.returncode, saved.stdout, saved.stderr) == (0, "ok\n", "")
    # The blob is in the camera's flash file: a new process reads it back.
    assert (tmp_path / "sim" / f"{vendor}-CAM0001.flash").stat().st_size == 0x80000
    again = _run(program, tmp_path, "read", "CAM0001", *ids)
    assert (again.returncode, again.stdout, again.stderr) == (0, "ok\n", "")

    # A camera never written: Realtek has no record to read, the others read erased flash.
    blank = _run(program, tmp_path, "blank", "CAM0002", *ids)
    assert blank.returncode == 0, blank.stderr
    if vendor == "rtk":
        assert blank.stdout.split()[0] == "-1"
        assert blank.stderr == "[camvault ERR] rtk_otp_read: no valid record found\n"
    else:
        assert (blank.stdout, blank.stderr) == ("16 ff ff\n", "")
