// Built offline in GOPATH mode (GO111MODULE=off) from Debian's packaged sources by
// tools/quicgo_interop.sh; this file records the versions that build is known to use.
module qor-core/tools/interop/quicgo

go 1.24

require github.com/quic-go/quic-go v0.50.1
