# Sourced by the scripts that install a build. lab_sign BUILD_DIR FOLDER NAME... signs FOLDER/NAME (NAME.p7s
# beside it) with the build's signing lab, as the package tool signs a release: root installs the helper and its
# companions only from files the maker signed, each only as the program its role note (in the signed bytes) names.
# Returns 1, signing nothing, for a build without a lab (pinned to another root).
lab_sign() {
    local lab="$1/update-signing-lab" folder="$2"
    shift 2
    [[ -f "$lab/maker.key" ]] || return 1
    for name in "$@"; do
        openssl cms -sign -binary -md sha256 -in "$folder/$name" -signer "$lab/maker.pem" \
            -inkey "$lab/maker.key" -certfile "$lab/root.pem" -outform DER -out "$folder/$name.p7s"
        chmod 0644 "$folder/$name.p7s"
    done
}
