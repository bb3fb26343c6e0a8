# Sourced by the checks that hold production code to a list of files, each with how many places of a
# kind it may have (clock reads, standard mutexes).

# Fills the array `files` with the production sources: everything tracked (or new and not
# ignored) but the tests, benchmarks and fuzz targets.
productionSources()
{
    files=()
    while IFS= read -r -d '' file; do
        [[ -e $file ]] && files+=("$file")
    done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp' \
        ':!:*/tests/*' ':!:bench/*' ':!:fuzz/*')
    if ((${#files[@]} == 0)); then
        echo "no C or C++ files found" >&2
        exit 1
    fi
}

# Compares the places found ("file:line" a line) with the counts listed for their files: a file
# with more than listed fails with `more` (the advice) and its places, one with fewer fails asking
# to lower its count. Sets `failed=1` on either.
#   compareCounts <name of the listed counts' array> <places> <what a place is> <more>
compareCounts()
{
    local -n counts=$1
    local places=$2 what=$3 more=$4
    local -A counted=()
    local place file
    while IFS= read -r place; do
        [[ -z $place ]] && continue
        counted[${place%%:*}]=$((${counted[${place%%:*}]:-0} + 1))
    done <<<"$places"
    for file in "${!counted[@]}"; do
        if ((counted[$file] > ${counts[$file]:-0})); then
            echo "$file has ${counted[$file]} $what, ${counts[$file]:-0} listed: $more" >&2
            grep -F "$file:" <<<"$places" >&2
            failed=1
        fi
    done
    for file in "${!counts[@]}"; do
        if ((${counted[$file]:-0} < counts[$file])); then
            echo "$file has ${counted[$file]:-0} $what, ${counts[$file]} listed: lower its count in $0" >&2
            failed=1
        fi
    done
}
