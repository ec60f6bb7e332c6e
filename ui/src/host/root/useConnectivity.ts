// The browser's online flag and the server's reachability. Going offline
// marks the server unreachable at once; coming back online runs the given
// work (roster refresh, sync nudge, grant refresh), latest version only.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ServerReachability } from "../shell";

export interface Connectivity {
  online: boolean;
  reachability: ServerReachability;
  setReachability: (state: ServerReachability) => void;
}

export function useConnectivity(target: Window, onOnline: () => void): Connectivity {
  const [online, setOnline] = useState(() => target.navigator?.onLine ?? true);
  const [reachability, setReachabilityState] = useState<ServerReachability>("checking");
  const whenOnline = useRef(onOnline);
  whenOnline.current = onOnline;

  useEffect(() => {
    const up = () => {
      setOnline(true);
      whenOnline.current();
    };
    const down = () => {
      setOnline(false);
      setReachabilityState("unreachable");
    };
    target.addEventListener("online", up);
    target.addEventListener("offline", down);
    return () => {
      target.removeEventListener("online", up);
      target.removeEventListener("offline", down);
    };
  }, [target]);

  const setReachability = useCallback((state: ServerReachability) => setReachabilityState(state), []);
  return { online, reachability, setReachability };
}
