# Shared by the scripts: installs the Debian packages the project needs (when missing) and
# builds it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The window's faces: Liberation Sans, Liberation Sans Narrow and DejaVu Sans.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev
                qt6-qpa-plugins fonts-liberation "fonts-liberation-sans-narrow|fonts-liberation"
                fonts-dejavu-core)
# Qt's private headers, for the window tests that hand input over as the window system does.
BUILD_PACKAGES+=(qt6-base-private-dev)
# A virtual display, input from outside, the accessibility bus and a headless Wayland
# compositor: for the end-to-end tests and the demo; a FUSE file system that stops answering.
DESKTOP_PACKAGES=(xvfb xauth xdotool dbus at-spi2-core python3 python3-gi gir1.2-atspi-2.0
                  python3-xlib weston qt6-wayland python3-fusepy)
# Packaging and its checks: file for the shared-library dependencies, lintian and
# hardening-check (devscripts) for what Debian asks of a package.
PACKAGE_PACKAGES=(dpkg-dev file desktop-file-utils appstream man-db groff-base gzip lintian devscripts)
# MinGW-w64 and Qt Serial Port's headers, to check that the Windows code compiles.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 qt6-serialport-dev)
# Wine, to run the Windows build; xclip reads what its message boxes copy.
WINE_PACKAGES=(wine wine64 xclip)
# wixl builds the Windows Installer package; msitools' msiinfo reads its tables back.
MSI_PACKAGES=(wixl msitools)
# QEMU and a static busybox, for the stage on the kernel's real serial drivers (the kernel is
# Debian's own package, downloaded and unpacked by the stage, never installed).
KERNEL_PACKAGES=(qemu-system-x86 busybox-static dpkg-dev)
# The serial tools and UPS daemons the console is tested beside (tests/e2e/test_neighbours.py);
# libusb-0.1-4 for apcupsd, which is never installed but unpacked into the build tree.
NEIGHBOUR_PACKAGES=(picocom minicom cu tio microcom screen python3-serial nut-server libusb-0.1-4)
# Clang with its libFuzzer and sanitizer runtimes, for the fuzz run: the release's own clang
# and the runtime of its version (fuzz_packages).

# How long apt waits for another package manager's lock, in seconds: another install (a
# desktop's updater, a second script) can take a while, and failing would lose this run's work.
PACKAGE_LOCK_TIMEOUT=1800
APT_GET=(apt-get -o "DPkg::Lock::Timeout=$PACKAGE_LOCK_TIMEOUT")

# "name (pid N)" of a process holding one of the package managers' locks, or nothing. apt and
# dpkg take them with fcntl, which /proc/locks lists by device and inode (from any mount
# namespace, so a chroot sees the machine's own apt too).
package_lock_holder() {
    local lock device inode key pid
    for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock \
        /var/cache/apt/archives/lock; do
        read -r device inode < <(stat -c '%d %i' "$lock" 2>/dev/null) || continue
        key="$(printf '%02x:%02x:%s' $(((device >> 8) & 0xfff)) \
            $(((device & 0xff) | ((device >> 12) & 0xfff00))) "$inode")"
        # A waiting request's line carries "->"; the holder's has its pid before the key.
        pid="$(awk -v key="$key" '!/->/ { for (i = 1; i < NF; i++) if ($(i + 1) == key) {
            print $i; exit } }' /proc/locks)"
        if [ -n "$pid" ]; then
            echo "$(cat "/proc/$pid/comm" 2>/dev/null || echo "a process") (pid $pid)"
            return
        fi
    done
}

# Runs apt-get with the given arguments once no other package manager holds a lock. apt waits
# for the dpkg lock by itself (DPkg::Lock::Timeout) but not for the package lists' lock, so
# this looks first, and looks again when apt failed because another one came in between.
apt_get_when_free() {
    local holder status waited
    while true; do
        waited=0
        while holder="$(package_lock_holder)" && [ -n "$holder" ]; do
            if ((waited == 0)); then
                echo "Waiting for the package lock held by $holder ..." >&2
            elif ((waited >= PACKAGE_LOCK_TIMEOUT)); then
                echo "The package lock is still held by $holder after $waited s; giving up." >&2
                return 1
            fi
            sleep 1
            waited=$((waited + 1))
        done
        status=0
        $SUDO "${APT_GET[@]}" "$@" || status=$?
        if [ "$status" -eq 0 ] || [ -z "$(package_lock_holder)" ]; then
            return "$status"
        fi
    done
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Whether a package is installed.
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# Of "first|second", the package this system's archive has: the first when apt knows it.
# Debian 13 split Liberation Sans Narrow off into its own package; Debian 12 keeps it in
# fonts-liberation.
available_alternative() {
    local first="${1%%|*}"
    if apt-cache show "$first" >/dev/null 2>&1; then echo "$first"; else echo "${1#*|}"; fi
}

# Installs whichever of the given packages are missing. "first|second" stands for the first
# that the archive has.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        case "$package" in
        *"|"*)
            # Without package lists apt cannot tell which one exists: look again after updating.
            if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
                ! installed "$(available_alternative "$package")"; then
                missing+=("$package")
            fi
            ;;
        *) installed "$package" || missing+=("$package") ;;
        esac
    done
    if ((${#missing[@]})); then
        apt_get_when_free update -qq
        local resolved=()
        for package in "${missing[@]}"; do
            case "$package" in
            *"|"*) package="$(available_alternative "$package")"
                   installed "$package" && continue ;;
            esac
            resolved+=("$package")
        done
        ((${#resolved[@]})) || return 0
        echo "Installing: ${resolved[*]}"
        DEBIAN_FRONTEND=noninteractive apt_get_when_free install -y -qq --no-install-recommends \
            "${resolved[@]}" >/dev/null
    fi
}

# The fuzz run's packages: clang and the libFuzzer runtime of the version this release's clang
# stands for (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13).
fuzz_packages() {
    local version
    compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || apt_get_when_free update -qq
    version="$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9]*\)$/\1/p')"
    if [ -z "$version" ]; then
        echo "no clang package in this system's package lists" >&2
        return 1
    fi
    echo clang "libclang-rt-$version-dev"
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
