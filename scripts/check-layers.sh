#!/usr/bin/env bash
# Checks the include graph of the library against its layers: every header
# under include/networking/detail/<layer>/ and every source under
# src/<layer>/ includes only its own layer and those below it.
#
#   io      the loop, the timer, descriptors, transfers and their waits
#   tls     TLS over io                       (may use io)
#   message whole messages over io            (may use io)
#   server  the server's engines              (may use io, tls, message)
#   client  the client's call paths           (may use io, tls, message)
#
# The public headers belong to the layer they expose: Networking.hpp and
# Utils.hpp (and Duration.hpp) to io, Tls.hpp to tls, Message.hpp (and Bytes.hpp) to message,
# ServiceServer.hpp to server, ServiceClient.hpp to client. Prints every
# include that breaks the rule and fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() { # layer_of <path below include/ or src/>
    case $1 in
    networking/detail/*/*) local rest=${1#networking/detail/}; echo "${rest%%/*}" ;;
    networking/Networking.hpp | networking/Utils.hpp | networking/Duration.hpp) echo io ;;
    networking/Tls.hpp) echo tls ;;
    networking/Message.hpp | networking/Bytes.hpp) echo message ;;
    networking/ServiceServer.hpp) echo server ;;
    networking/ServiceClient.hpp) echo client ;;
    networking/*) echo public ;;
    *) echo unknown ;;
    esac
}

allowed() { # allowed <from layer> <to layer>
    [[ $1 == "$2" ]] && return 0
    case $1:$2 in
    tls:io | message:io) return 0 ;;
    server:io | server:tls | server:message) return 0 ;;
    client:io | client:tls | client:message) return 0 ;;
    public:*) return 0 ;;
    esac
    return 1
}

broken=0
checked=0
while IFS= read -r file; do
    case $file in
    include/*) from=$(layer_of "${file#include/}") ;;
    src/*/*) rest=${file#src/}; from=${rest%%/*} ;;
    *) continue ;;
    esac
    while IFS= read -r included; do
        to=$(layer_of "$included")
        checked=$((checked + 1))
        if ! allowed "$from" "$to"; then
            echo "$file ($from) includes <$included> ($to)"
            broken=1
        fi
    done < <(sed -n 's/^#include <\(networking\/[^>]*\)>.*/\1/p' "$file")
done < <(git ls-files 'include/networking/*.hpp' 'src/*.cpp' 'src/*.hpp'; git ls-files --others --exclude-standard 'include/networking/*.hpp' 'src/*.cpp' 'src/*.hpp')

if ((broken)); then
    echo "the include graph breaks the layers" >&2
    exit 1
fi
echo "layers hold: $checked includes checked"
