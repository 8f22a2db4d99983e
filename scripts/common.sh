# Shared by the scripts: installs the Debian packages the project needs (when missing) and
# builds it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgl-dev
                qt6-qpa-plugins fonts-liberation fonts-dejavu-core)
# A virtual display, input from outside, the accessibility bus and a headless Wayland
# compositor: for the end-to-end tests and the demo; a FUSE file system that stops answering.
DESKTOP_PACKAGES=(xvfb xauth xdotool dbus at-spi2-core python3 python3-gi gir1.2-atspi-2.0
                  python3-xlib weston qt6-wayland python3-fusepy)
# Packaging and its checks: file for the shared-library dependencies, lintian and
# hardening-check (devscripts) for what Debian asks of a package.
PACKAGE_PACKAGES=(dpkg-dev file desktop-file-utils appstream man-db groff-base gzip lintian devscripts)
# MinGW-w64, to check that the Windows code compiles.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
# Wine, to run the Windows build; xclip reads what its message boxes copy.
WINE_PACKAGES=(wine wine64 xclip)
# QEMU and a static busybox, for the stage on the kernel's real serial drivers (the kernel is
# Debian's own package, downloaded and unpacked by the stage, never installed).
KERNEL_PACKAGES=(qemu-system-x86 busybox-static dpkg-dev)
# Clang with its libFuzzer and sanitizer runtimes, for the fuzz run.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Installs whichever of the given packages are missing.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
            missing+=("$package")
        fi
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local sudo=""
        if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

# The Debian mirror the system's own apt sources name (deb822 or one-line form); stops with a
# message when they name none.
debian_mirror() {
    local mirror
    mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        tr ' ' '\n' | grep -m 1 -E '^https?://' || true)"
    if [ -z "$mirror" ]; then
        mirror="$(sed -n -E 's/^deb(-src)? +(\[[^]]*\] +)?(https?:[^ ]+) .*/\3/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1)"
    fi
    if [ -z "$mirror" ]; then
        echo "no Debian package mirror in this system's apt sources (/etc/apt/sources.list*);" \
            "add one, then run this again" >&2
        return 1
    fi
    echo "$mirror"
}

# build_project DIR [cmake options...]
build_project() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}
