// Command go-client is the benchmarks' comparison client: a minimal Go
// program on the packaged WebSocket library that walks the agent's road to
// connected, or reads a burst of notifications as the RPC client does, so
// that one run can print both sets of figures side by side.
//
// It does not describe the host: PAYLOAD is the registration header that
// the agent's own code made for this host (agent_bench makes it), so the
// server sees the agent's bytes and this client knows no registration key.
//
// Usage:
//
//	go-client agent URL PAYLOAD  register with PAYLOAD, wait for the
//	                             acceptance, open the probe and metrics
//	                             connections, hold all three until SIGTERM
//	go-client read URL COUNT     send "go", read COUNT notifications, print
//	                             elapsed_ns=<n> messages=<COUNT> cpu_ns=<n>
package main

import (
	"encoding/json"
	"fmt"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
)

// The agent dials with 4096-byte read and write buffers; so does this one.
// TLS trust is Go's default: the system store, or SSL_CERT_FILE and
// SSL_CERT_DIR when they are set.
var dialer = websocket.Dialer{
	ReadBufferSize:   4096,
	WriteBufferSize:  4096,
	HandshakeTimeout: 10 * time.Second,
}

const acceptMethod = "NoAuthProbeService.acceptNoAuthProbe"

// notification is what the RPC client reads out of each server message.
type notification struct {
	Method string   `json:"method"`
	Params []string `json:"params"`
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "go-client: "+format+"\n", args...)
	os.Exit(1)
}

// dial opens url with the given handshake headers. Callers build the map
// literally, so that the names go out as spelled (http.Header.Set would
// re-case them).
func dial(url string, header http.Header) (*websocket.Conn, *http.Response) {
	conn, resp, err := dialer.Dial(url, header)
	if err != nil {
		fail("dial %s: %v", url, err)
	}
	return conn, resp
}

// drain reads and ignores every message until the connection ends.
func drain(conn *websocket.Conn) {
	for {
		if _, _, err := conn.ReadMessage(); err != nil {
			return
		}
	}
}

// awaitAcceptance reads the admission connection up to the acceptance and
// returns the probe identifier it carries; other notifications are ignored.
func awaitAcceptance(conn *websocket.Conn) string {
	for {
		_, data, err := conn.ReadMessage()
		if err != nil {
			fail("admission: %v", err)
		}
		var n notification
		if err := json.Unmarshal(data, &n); err != nil {
			fail("admission: %v", err)
		}
		if n.Method != acceptMethod {
			continue
		}
		if len(n.Params) == 0 {
			fail("acceptance without an identifier")
		}
		return n.Params[0]
	}
}

func runAgent(base, payload string) {
	base = strings.TrimRight(base, "/")
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)

	admission, resp := dial(base+"/auth",
		http.Header{"Nimbrel-NoAuth-Regist": {payload}})
	_ = resp.Header.Get("Nimbrel-Set-NoAuth-ID") // kept by the agent for its next start
	id := awaitAcceptance(admission)
	go drain(admission)
	keyed := http.Header{"Nimbrel-Probe-Key": {id}}
	probe, _ := dial(base+"/probe", keyed)
	go drain(probe)
	metrics, _ := dial(base+"/metrics", keyed)
	go drain(metrics)
	<-stop
}

func runRead(url string, count int) {
	conn, _ := dial(url, nil)
	sum := 0
	start := time.Now()
	cpuStart := cpuTime()
	if err := conn.WriteMessage(websocket.TextMessage, []byte("go")); err != nil {
		fail("write: %v", err)
	}
	for i := 0; i < count; i++ {
		_, data, err := conn.ReadMessage()
		if err != nil {
			fail("read %d: %v", i, err)
		}
		// A fresh record for each message, as the RPC client reads them.
		var n notification
		if err := json.Unmarshal(data, &n); err != nil {
			fail("decode %d: %v", i, err)
		}
		sum += len(n.Method) + len(n.Params)
	}
	elapsed := time.Since(start)
	if sum == 0 {
		fail("no method or parameters read")
	}
	fmt.Printf("elapsed_ns=%d messages=%d cpu_ns=%d\n", elapsed.Nanoseconds(), count,
		cpuTime()-cpuStart)
}

// cpuTime is the process's CPU time so far (user and system), in nanoseconds.
func cpuTime() int64 {
	var u syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &u); err != nil {
		fail("getrusage: %v", err)
	}
	return u.Utime.Nano() + u.Stime.Nano()
}

func main() {
	if len(os.Args) != 4 {
		fail("usage: go-client agent URL PAYLOAD | go-client read URL COUNT")
	}
	switch os.Args[1] {
	case "agent":
		runAgent(os.Args[2], os.Args[3])
	case "read":
		count, err := strconv.Atoi(os.Args[3])
		if err != nil || count < 1 {
			fail("COUNT must be a positive number")
		}
		runRead(os.Args[2], count)
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
