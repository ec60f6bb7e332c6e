import "./app.css";
import { useEffect, useState } from "react";
import { invoke } from "../bridge";

// A stand-in application root: shows that the page booted and can reach the
// native side, until the real root replaces it.
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => setVersion(null));
  }, []);
  return (
    <main className="app-root" data-ready="true">
      Dorvane Station{version ? <span className="app-root__version"> {version}</span> : null}
    </main>
  );
}
