# Sourced by the scripts that build or test, from the top of the checkout.
#
# keep_build_with_owner: when run as root in a checkout that belongs to
# another user (`sudo scripts/test.sh`, a root shell in a user's tree), give
# build/ back to that user on exit. A root-owned build tree would make that
# user's next build, test or demo fail on files they cannot overwrite.
keep_build_with_owner() {
  [ "$(id -u)" -eq 0 ] || return 0
  local owner build
  owner=$(stat -c %u:%g .)
  [ "${owner%%:*}" != 0 ] || return 0
  # Absolute: the script may have changed directory by the time it ends.
  build=$(printf %q "$PWD/build")
  trap "[ -d $build ] && chown -R $owner $build" EXIT
}
