# shellcheck shell=bash
# The project's own C++ files, which ./scripts/format and ./scripts/tidy look at. Source
# from the project's root.

CXX_PATHSPECS=(
  'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp'
  'fuzz/*.cpp' 'fuzz/*.hpp' 'bench/*.cpp' 'bench/*.hpp'
)

# Prints every C++ file of src/, tests/, fuzz/ and bench/ that git tracks, one a line.
all_cxx_files() {
  git ls-files -- "${CXX_PATHSPECS[@]}"
}

# Prints the C++ files changed since HEAD's merge base with origin/main (else main):
# committed, staged, unstaged or new and not ignored. Every file when there is no base,
# e.g. in a clone without that branch, so a gate never passes for want of one.
changed_cxx_files() {
  local base
  if ! base=$(git merge-base HEAD origin/main 2>/dev/null) &&
    ! base=$(git merge-base HEAD main 2>/dev/null); then
    all_cxx_files
    return
  fi
  {
    git diff --name-only --diff-filter=d "$base" -- "${CXX_PATHSPECS[@]}"
    git ls-files --others --exclude-standard -- "${CXX_PATHSPECS[@]}"
  } | sort -u
}
