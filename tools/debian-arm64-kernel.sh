# Sourced by the fetch scripts: downloads Debian's current arm64 kernel package and static busybox
# into a work folder, with the arm64 package lists kept in a private apt folder inside the cache so
# the host's own apt state is left alone.
#   kelto_download_arm64_kernel CACHE WORK   leaves the two .deb files in WORK
#   kelto_unpack_image VMLINUZ OUT           writes the kernel's Image (gzip or not) to OUT
#   kelto_drop_apt_downloads CACHE           frees the package lists and archives afterwards
# Each prints its reason on standard error and exits the script when a step fails.

kelto_download_arm64_kernel() {
  local cache="$1" work="$2" apt_dir="$1/apt" kernel
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  : >"$apt_dir/status"
  local opts=(-q -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir"
              -o "Dir::Cache::archives=$apt_dir/archives" -o "Dir::State::status=$apt_dir/status"
              -o APT::Architecture=arm64 -o "APT::Architectures::=arm64" -o Debug::NoLocking=1
              -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update >"$cache/update.log" 2>&1 || {
    echo "apt-get update for arm64 failed: $(tail -n 3 "$cache/update.log" | tr '\n' ' ')" >&2
    exit 1
  }
  # The meta package depends on the current versioned kernel package.
  kernel="$(apt-cache "${opts[@]}" depends linux-image-arm64 2>/dev/null \
    | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)"
  if [ -z "$kernel" ]; then
    echo "no versioned linux-image-*-arm64 package behind linux-image-arm64" >&2
    exit 1
  fi
  (cd "$work" && apt-get "${opts[@]}" download "$kernel:arm64" busybox-static:arm64) \
    >"$cache/download.log" 2>&1 || {
    echo "apt-get download failed: $(tail -n 3 "$cache/download.log" | tr '\n' ' ')" >&2
    exit 1
  }
}

kelto_unpack_image() {
  # Older packages ship the Image gzip-compressed; newer ones ship it as it is.
  if [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = "1f8b" ]; then
    gzip -dc "$1" >"$2"
  else
    cp "$1" "$2"
  fi
}

kelto_drop_apt_downloads() {
  rm -rf "$1/apt/archives" "$1/apt/lists"
}
