// The page's module: the foundation's start with the application. The page
// names this module so that the foundation never imports the application.
import { start } from "../foundation/bootstrap";

void start(() => import("./App"));
