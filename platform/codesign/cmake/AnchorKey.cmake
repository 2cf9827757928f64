# quorvel_check_anchor_key(TEXT WHAT): fails the build unless TEXT is the padded base64 of a
# 32-byte Ed25519 public key (43 characters, the last with its two unused bits zero, then "=").
function(quorvel_check_anchor_key text what)
    string(LENGTH "${text}" length)
    if(NOT length EQUAL 44 OR NOT text MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
        message(FATAL_ERROR "${what} must be the base64 of a raw 32-byte Ed25519 public key "
                            "(44 characters ending in \"=\"), as \"quorvel-codesign keygen "
                            "--public-out\" writes it.")
    endif()
endfunction()
