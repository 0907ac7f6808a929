"""A real gRPC API server for the drain tests: it records each call as it arrives and holds
it until the test releases the calls; every call answers with its first parameter."""

import asyncio

import grpc

EXEC = "/TavrinApiServer/exec"


def _varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, i
        shift += 7


def params(message):
    """The `params` of a ServerInput (field 3, repeated string)."""
    out, i = [], 0
    while i < len(message):
        key, i = _varint(message, i)
        wire = key & 7
        if wire == 0:
            _, i = _varint(message, i)
            continue
        if wire != 2:
            raise ValueError(f"wire type {wire}")
        n, i = _varint(message, i)
        if key >> 3 == 3:
            out.append(message[i:i + n].decode())
        i += n
    return out


def output(result):
    """A ServerOutput holding `result` (field 1, string)."""
    data = result.encode()
    n, head = len(data), b""
    while True:
        if n < 0x80:
            head += bytes([n])
            break
        head += bytes([n & 0x7F | 0x80])
        n >>= 7
    return b"\x0a" + head + data


class HoldingBackend(grpc.GenericRpcHandler):
    """Calls that arrive after `release()` still answer, but only after `late` seconds."""

    def __init__(self, late=1.0):
        self.started = []
        self.late = late
        self._released = asyncio.Event()
        self._arrived = asyncio.Condition()
        self._server = None
        self.port = None

    async def start(self):
        self._server = grpc.aio.server()
        self._server.add_generic_rpc_handlers((self,))
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        await self._server.start()
        return self

    async def stop(self):
        if self._server is not None:
            await self._server.stop(0)

    def service(self, details):
        if details.method == EXEC:
            return grpc.unary_unary_rpc_method_handler(self._exec)
        return None

    async def _exec(self, request, context):
        tag = params(request)[0]
        late = self._released.is_set()
        async with self._arrived:
            self.started.append(tag)
            self._arrived.notify_all()
        if late:
            await asyncio.sleep(self.late)
        else:
            await self._released.wait()
        return output(tag)

    async def wait_started(self, count):
        async with self._arrived:
            await self._arrived.wait_for(lambda: len(self.started) >= count)

    def release(self):
        self._released.set()
