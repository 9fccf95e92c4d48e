# An independent full ICE agent in the controlled role, run as a black box: it prints its
# credentials and its host candidate on the given address, pairs with the one host candidate of
# ours given on the command line, and echoes the first datagram it receives.
# Usage: controlled_peer.py LOCAL_IP OUR_UFRAG OUR_PWD OUR_IP OUR_PORT
import asyncio
import sys

import aioice


async def main():
    local_ip, ufrag, pwd, host, port = sys.argv[1:6]
    conn = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False)
    await conn.gather_candidates()
    mine = [c for c in conn.local_candidates if c.host == local_ip]
    if not mine:
        print("no candidate on", local_ip, flush=True)
        return 1
    print(conn.local_username, conn.local_password, mine[0].host, mine[0].port, flush=True)
    conn.remote_username = ufrag
    conn.remote_password = pwd
    await conn.add_remote_candidate(
        aioice.Candidate(foundation="1", component=1, transport="udp", priority=2130706431,
                         host=host, port=int(port), type="host"))
    await conn.add_remote_candidate(None)
    await asyncio.wait_for(conn.connect(), 20)
    print("connected", flush=True)
    data = await asyncio.wait_for(conn.recv(), 20)
    await conn.send(data)
    print("echoed", len(data), flush=True)
    # Give our side time to read the echo before the socket goes.
    await asyncio.sleep(1)
    await conn.close()
    return 0


sys.exit(asyncio.run(main()))
