/*
 * Holds the browser's half of the web interface, its markup, styles and script, as one string
 * built into the program and sent for / and /index.html. On opening, the script asks for
 * /api/status: a 401 brings up the sign-in form, and a good answer goes to render, which rebuilds
 * the list from scratch. Pausing, adding and the like are a POST followed by another load, so the
 * list shows what the server reports and not a guess at the action's effect. A timer repeats the
 * load every 1.5 seconds unless one is still under way.
 */
#include "core/web/WebUiRoutes.h"

namespace Tarnfetch::Core {

// Every value from the server goes into the page through textContent or
// dataset, never as markup; ids travel URL-encoded.
const QByteArray& WebUiPage()
{
    static const QByteArray page = QByteArrayLiteral(R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Tarnfetch WebUI</title>
<style>
body{margin:0;background:#0f172a;color:#f8fafc;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
*{box-sizing:border-box}
.wrap{max-width:960px;margin:0 auto;padding:24px}
.card{background:#1e293b;border:1px solid #334155;border-radius:12px;padding:16px;margin-bottom:12px}
.muted{color:#94a3b8;font-size:13px}
button{background:#334155;color:#f8fafc;border:0;border-radius:8px;padding:7px 14px;cursor:pointer}
button.primary{background:#3b82f6}button.warn{background:#f59e0b;color:#0f172a}
input,select{background:#0f172a;color:#f8fafc;border:1px solid #334155;border-radius:8px;padding:7px}
#login{width:340px;max-width:calc(100% - 24px);margin:80px auto}#login input{display:block;width:100%;margin:8px 0}
#err,#adderr{color:#f87171;min-height:18px;overflow-wrap:anywhere}
#down{position:sticky;top:0;z-index:1;background:#7f1d1d;color:#fef2f2;padding:10px 16px;text-align:center;overflow-wrap:anywhere}
.fail{color:#f87171;font-size:13px;margin-top:4px;overflow-wrap:anywhere}
.head{display:flex;flex-wrap:wrap;align-items:center;gap:8px}.head h1{flex:1;margin:0;font-size:22px}
.add{display:flex;flex-wrap:wrap;gap:8px;margin:16px 0 4px}.add input{flex:1 1 240px;min-width:0}.add select{flex:1 1 auto;min-width:0;max-width:100%}
@media (max-width:600px){.wrap{padding:12px}.add input{flex-basis:100%}}
.row{display:flex;align-items:center;gap:8px}.name{flex:1;word-break:break-all}
.bar{height:6px;background:#334155;border-radius:3px;margin:10px 0 6px}.fill{height:6px;background:#3b82f6;border-radius:3px}
.hidden{display:none}
</style></head><body>
<div id="down" class="hidden" role="alert"></div>
<form id="login" class="card hidden"><h2>Tarnfetch WebUI</h2>
<input id="user" placeholder="Username" value="admin" autocomplete="username"><input id="pass" type="password" placeholder="Password" autocomplete="current-password">
<button id="signin" type="submit" class="primary">Sign in</button><div id="err" role="alert"></div></form>
<div id="main" class="wrap hidden">
<div class="head"><h1>Tarnfetch</h1><button id="alt">Alt Speed</button><button id="logout">Logout</button></div>
<div id="stats" class="muted"></div>
<form id="add" class="add"><input id="url" placeholder="Paste HTTP, Magnet or Video URL..."><select id="cat"><option value="">(No category)</option></select><button id="addbtn" type="submit" class="primary">Add</button></form>
<div id="adderr" role="alert"></div>
<div id="list"></div></div>
<script>
"use strict";
const $=id=>document.getElementById(id);
function size(n){if(n<0)return"?";if(n<1024)return n+" B";if(n<1048576)return(n/1024).toFixed(1)+" KB";if(n<1073741824)return(n/1048576).toFixed(1)+" MB";return(n/1073741824).toFixed(2)+" GB"}
function signedOut(){$("main").classList.add("hidden");$("login").classList.remove("hidden")}
const unreachable="Tarnfetch cannot be reached.";
// The line over the page while the program does not answer; empty hides it.
function reach(text){const d=$("down");if(d.textContent!==text)d.textContent=text;d.classList.toggle("hidden",!text)}
// Every request; null when no answer came (the line then says so), and any answer clears the line.
async function call(method,path,body){
 const stop=new AbortController(),timer=setTimeout(()=>stop.abort(),15000);
 try{const r=await fetch(path,{method,headers:body?{"Content-Type":"application/json"}:{},body:body?JSON.stringify(body):undefined,credentials:"same-origin",signal:stop.signal});reach("");return r}
 catch(e){reach(unreachable);return null}
 finally{clearTimeout(timer)}}
async function api(method,path,body){
 const r=await call(method,path,body);
 if(r&&r.status===401){signedOut();return null}
 return r}
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e}
// The server's own error text, else the status.
async function errorOf(r){let t="";try{const j=await r.json();if(j&&typeof j.error==="string")t=j.error}catch(e){}return t||("The server answered "+r.status+".")}
async function act(method,path,body){const r=await api(method,path,body);if(!r)return false;if(!r.ok){$("adderr").textContent=await errorOf(r);return false}$("adderr").textContent="";return true}
function button(label,id,action){const b=el("button","",label);b.type="button";b.dataset.id=id;b.dataset.action=action;b.onclick=async()=>{await act("POST","/api/downloads/"+encodeURIComponent(b.dataset.id)+"/"+b.dataset.action);load()};return b}
function render(s){
 $("login").classList.add("hidden");$("main").classList.remove("hidden");
 $("stats").textContent=s.ActiveCount+" active \u00b7 "+s.QueuedCount+" queued \u00b7 "+size(Math.floor(s.TotalSpeed))+"/s";
 $("alt").className=s.AltSpeedEnabled?"warn":"";
 const cat=$("cat"),chosen=cat.value;
 while(cat.options.length>1)cat.remove(1);
 for(const c of s.Categories){const o=el("option","",c);o.value=c;cat.appendChild(o)}
 cat.value=[...cat.options].some(o=>o.value===chosen)?chosen:"";
 const list=$("list");list.replaceChildren();
 for(const d of s.Items){
  const card=el("div","card item"),row=el("div","row");
  row.appendChild(el("div","name",d.Name||""));
  if(d.Status==="Downloading"||d.Status==="Connecting"||d.Status==="Queued")row.appendChild(button("Pause",d.Id,"pause"));
  else if(d.Status!=="Completed")row.appendChild(button("Resume",d.Id,"resume"));
  row.appendChild(button("Delete",d.Id,"delete"));
  const bar=el("div","bar"),fill=el("div","fill");fill.style.width=Math.max(0,Math.min(100,d.Progress))+"%";bar.appendChild(fill);
  let line=d.Status+" \u00b7 "+d.Progress+"% \u00b7 "+size(d.Downloaded)+" / "+size(d.TotalSize);
  if(d.Speed>=1)line+=" \u00b7 "+size(Math.floor(d.Speed))+"/s";
  if(d.Category)line+=" ["+d.Category+"]";
  card.append(row,bar,el("div","muted status",line));
  if(d.Status==="Error"&&d.Error)card.appendChild(el("div","fail",d.Error));
  list.appendChild(card)}}
let loading=0;
// A reply that is not the status (the program did not answer in time) says why on the line.
async function load(){loading++;try{const r=await api("GET","/api/status");if(!r)return;if(!r.ok){reach(await errorOf(r));return}
 let s;try{s=await r.json()}catch(e){reach(unreachable);return}render(s)}finally{loading--}}
$("login").onsubmit=async ev=>{ev.preventDefault();
 const r=await call("POST","/api/auth/login",{Username:$("user").value,Password:$("pass").value});
 if(!r)return;
 if(r.ok){$("err").textContent="";$("pass").value="";$("login").classList.add("hidden");load()}
 else if(r.status===429){const s=r.headers.get("Retry-After");$("err").textContent="Too many attempts."+(s?" Try again in "+s+" s.":"")}
 else if(r.status===401)$("err").textContent="Invalid credentials";
 else $("err").textContent=await errorOf(r)};
$("logout").onclick=async()=>{if(await call("POST","/api/auth/logout"))location.reload()};
$("add").onsubmit=async ev=>{ev.preventDefault();const u=$("url").value.trim();if(!u)return;const c=$("cat").value;
 // A refused link stays in the box beside the reason.
 if(await act("POST","/api/downloads/add",{Url:u,Category:c===""?null:c,Start:true}))$("url").value="";load()};
$("alt").onclick=async()=>{await act("POST","/api/alt-speed/toggle");load()};
load();setInterval(()=>{if(!loading)load()},1500);
</script></body></html>
)PAGE");
    // Built on the first call and kept from then on; if two connection threads arrive together,
    // C++ lets one build it while the other waits. A copy placed in a reply shares these bytes, as
    // QByteArray copies do until one is changed. The script reads fields such as ActiveCount,
    // Items and TotalSize by name, so renaming one in the status JSON must be matched in the page.
    // Its size function steps by 1024: 1536 shows as 1.5 KB, and a negative size as a question
    // mark.
    return page;
}

} // namespace Tarnfetch::Core
