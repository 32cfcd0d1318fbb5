#!/usr/bin/env bash
# Builds the Debian packages into build-package/:
#   zarvik_VERSION_amd64.deb          the tool, its manual page and bash completion
#   zarvik_VERSION_i386.deb           the same for 32-bit x86, from the -m32 build
#   zarvik-devsim_VERSION_amd64.deb   the virtual device and its manual page
# Each package is staged by hand from the build and packaging/, and built with dpkg-deb:
# what goes into a package is all in this file.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

version=$(sed -n 's/^project(zarvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(sed -n '1s/^zarvik (\([^)]*\)).*/\1/p' packaging/changelog)
if [ "$version" != "$changelog_version" ]; then
    echo "packaging/changelog is at $changelog_version, the project at $version: add an entry" >&2
    exit 1
fi
# File dates in the packages are the changelog entry's, so a rebuild gives the same packages.
SOURCE_DATE_EPOCH=$(date -d "$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)" +%s)
export SOURCE_DATE_EPOCH

scripts/install-deps.sh
packaging/install-tools.sh build
# The three shipped programs alone, in Release with Debian's hardening flags, and large file
# support for the 32-bit build (a no-op on x86-64): without it, an image or dump file of 2 GiB
# or more cannot be opened there.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVIK_REQUIRE_32BIT=ON \
    -DZARVIK_TESTS=OFF -DZARVIK_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) \
-D_FILE_OFFSET_BITS=64" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-package --target zarvik zarvik32 zarvik-devsim

stage=build-package/stage
rm -rf "$stage" build-package/*.deb

# add_program ROOT BUILT_NAME INSTALLED_NAME
add_program() {
    install -D -m 0755 "build-package/$2" "$1/usr/bin/$3"
    strip --remove-section=.comment --remove-section=.note "$1/usr/bin/$3"
}

# add_manual ROOT NAME: man/NAME.1, compressed as Debian wants it (no name or date inside).
add_manual() {
    mkdir -p "$1/usr/share/man/man1"
    gzip -9n <"man/$2.1" >"$1/usr/share/man/man1/$2.1.gz"
}

# add_docs ROOT PACKAGE
add_docs() {
    local docs=$1/usr/share/doc/$2
    install -D -m 0644 packaging/copyright "$docs/copyright"
    gzip -9n <packaging/changelog >"$docs/changelog.gz"
}

# The oldest libc6 that has every glibc symbol version the program asks for.
libc_dependency() {
    local newest
    newest=$(readelf -V "$1" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
    echo "libc6 (>= $newest)"
}

# build_deb ROOT PACKAGE ARCH PROGRAM: the control file from packaging/PACKAGE.control, the
# checksums, and the .deb with every file owned by root.
build_deb() {
    local root=$1 package=$2 arch=$3 program=$4
    mkdir -p "$root/DEBIAN"
    sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" \
        -e "s/@DEPENDS@/$(libc_dependency "$program")/" \
        -e "s/@INSTALLED_SIZE@/$(du -sk --apparent-size "$root/usr" | cut -f1)/" \
        "packaging/$package.control" >"$root/DEBIAN/control"
    (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
    chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
    dpkg-deb --build --root-owner-group "$root" "build-package/${package}_${version}_$arch.deb" \
        >/dev/null
}

# stage_tool ARCH BUILT_NAME
stage_tool() {
    local root=$stage/zarvik-$1
    add_program "$root" "$2" zarvik
    add_manual "$root" zarvik
    install -D -m 0644 packaging/zarvik.bash-completion \
        "$root/usr/share/bash-completion/completions/zarvik"
    add_docs "$root" zarvik
    build_deb "$root" zarvik "$1" "$root/usr/bin/zarvik"
}

stage_devsim() {
    local root=$stage/zarvik-devsim
    add_program "$root" zarvik-devsim zarvik-devsim
    add_manual "$root" zarvik-devsim
    add_docs "$root" zarvik-devsim
    build_deb "$root" zarvik-devsim amd64 "$root/usr/bin/zarvik-devsim"
}

stage_tool amd64 zarvik
stage_tool i386 zarvik32
stage_devsim
ls build-package/*.deb
